/*
 * Builds the whole certificate panel in its constructor: the certificate's data is parsed once
 * into a VOCertDetails, and each row, the key line and the extensions text are made from that. The
 * certificate itself is not kept, so the panel never changes after it opens and its reference need
 * only last through construction. Closing the panel destroys it, so code that holds on to it needs
 * a pointer that notices, such as a QPointer.
 */
#include "gui/vo_certificate_dialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/vo_focus_return.h"
#include "gui/vo_sheet.h"

namespace {

QString T(const char* text) { return QCoreApplication::translate("KeyDesk", text); }

// A long run of hexadecimal bytes in lines of sixteen.
QString HexLines(const QString& joined) {
  // The bytes are separated by colons. A 20-byte SHA-1 value becomes a line of 16 and a line of 4,
  // since mid() stops at the end of the list; 32 bytes of SHA-256 give two full lines. The colon
  // at a line break is dropped, and an empty string stays empty.
  const QStringList bytes = joined.split(QLatin1Char(':'));
  QStringList lines;
  for (qsizetype at = 0; at < bytes.size(); at += 16)
    lines << bytes.mid(at, 16).join(QLatin1Char(':'));
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// Each paragraph is the name, with " (critical)" added where it applies, then the value on the
// next line; a blank line separates paragraphs. Without extensions the text is empty.
QString VOCertificateDialog::extensionsText(const VOCertDetails& details) {
  QStringList paragraphs;
  for (const VOCertExtension& extension : details.extensions) {
    QString head = extension.name;
    if (extension.critical) head += QStringLiteral(" (%1)").arg(T("critical"));
    paragraphs << head + QLatin1Char('\n') + extension.value;
  }
  return paragraphs.join(QStringLiteral("\n\n"));
}

VOCertificateDialog::VOCertificateDialog(QWidget* window, const VOCertInfo& cert)
    : QDialog(window) {
  setObjectName(QStringLiteral("certPanel"));
  setWindowModality(Qt::WindowModal);
  // Qt deletes the dialog when it closes, so it must be created with new, never on the stack.
  setAttribute(Qt::WA_DeleteOnClose);
  new VOFocusReturn(this);
  setWindowTitle(T("Certificate Details"));
  VOCertDetails details;
  VOCertInfo::describe(cert.getCertData(), &details);

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // Lets the value column take the dialog's extra width, so long names wrap less.
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  addRow(form, "subject", T("Subject:"), details.subject);
  addRow(form, "issuer", T("Issuer:"), details.issuer);
  addRow(form, "version", T("Version:"), QString::number(details.version));
  addRow(form, "serialNumber", T("Serial number:"), details.serialNumber);
  addRow(form, "notBefore", T("Valid from:"), details.notBefore);
  addRow(form, "notAfter", T("Valid to:"), details.notAfter);
  // With a known size the row reads like "RSA, 2048 bits"; with a size of zero or less the
  // algorithm stands alone, rather than claiming "0 bits".
  const QString key = details.keyBits > 0
                          ? T("%1, %2 bits").arg(details.keyAlgorithm).arg(details.keyBits)
                          : details.keyAlgorithm;
  addRow(form, "publicKey", T("Public key:"), key);
  addRow(form, "signatureAlgorithm", T("Signature algorithm:"), details.signatureAlgorithm);
  addRow(form, "sha1Fingerprint", T("SHA-1 fingerprint:"), HexLines(details.sha1Fingerprint));
  addRow(form, "sha256Fingerprint", T("SHA-256 fingerprint:"),
         HexLines(details.sha256Fingerprint));
  layout->addLayout(form);

  auto* extensionsLabel = new QLabel(T("Extensions:"), this);
  layout->addWidget(extensionsLabel);
  auto* extensions = new QPlainTextEdit(this);
  extensions->setObjectName(QStringLiteral("extensions"));
  extensions->setReadOnly(true);
  extensions->setPlainText(extensionsText(details));
  // Room for about eight lines, measured in the field's own font so that it follows the user's
  // font size. The stretch of 1 below gives this field the spare height when the dialog grows.
  extensions->setMinimumHeight(extensions->fontMetrics().lineSpacing() * 8);
  layout->addWidget(extensions, 1);

  auto* buttons = new QDialogButtonBox(this);
  // The accept role makes a click emit accepted(), the signal that closes the dialog; with another
  // role the connection below would not fire.
  QPushButton* close = buttons->addButton(T("Close"), QDialogButtonBox::AcceptRole);
  close->setObjectName(QStringLiteral("closeButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // Called last, when all the rows and buttons that determine the dialog's size are in place.
  VOFitToScreen(this);
}

// The object name also selects the format: "serialNumber" and names ending in "Fingerprint" get a
// fixed-width font and no wrapping, so renaming a row can change how it looks.
void VOCertificateDialog::addRow(QFormLayout* form, const char* name, const QString& label,
                                 const QString& value) {
  auto* field = new QLabel(value, this);
  field->setObjectName(QString::fromLatin1(name));
  field->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Hexadecimal lines keep their breaks; names and the rest wrap.
  const bool hex = QByteArray(name).endsWith("Fingerprint") || QByteArray(name) == "serialNumber";
  field->setWordWrap(!hex);
  if (hex) field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  form->addRow(label, field);
}
