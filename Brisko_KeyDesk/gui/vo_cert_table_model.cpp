/*
 * Presents the token list's certificate rows as a two-column table without copying them:
 * rowCount() and data() read certRows() afresh on each call. Because the rows can change
 * underneath the views, the list's two signals bracket each change, tokensAboutToChange opening a
 * model reset and tokensChanged closing it, with m_resetting keeping the pair balanced.
 */
#include "gui/vo_cert_table_model.h"

#include <QCoreApplication>

VOCertTableModel::VOCertTableModel(const VOTokenList* tokens, QObject* parent)
    : QAbstractTableModel(parent), m_tokens(tokens) {
  connect(tokens, &VOTokenList::tokensAboutToChange, this, &VOCertTableModel::tokensAboutToChange);
  connect(tokens, &VOTokenList::tokensChanged, this, &VOCertTableModel::tokensChanged);
}

QString VOCertTableModel::columnIdentifier(int column) {
  if (column == kTokenColumn) return QStringLiteral("USBKEY");
  if (column == kCertColumn) return QStringLiteral("CERTIFICATE");
  return QString();
}

void VOCertTableModel::tokensAboutToChange() {
  // Qt expects each beginResetModel() to be matched by one endResetModel(), so a repeated
  // announcement is ignored: about, about, changed gives one begin and one end.
  if (m_resetting) return;
  m_resetting = true;
  beginResetModel();
}

void VOCertTableModel::tokensChanged() {
  // A change that came without an announcement still gets its begin, so the end below is never
  // unmatched.
  if (!m_resetting) beginResetModel();
  m_resetting = false;
  endResetModel();
}

int VOCertTableModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent has none to count.
  if (parent.isValid()) return 0;
  return static_cast<int>(m_tokens->certRows().size());
}

int VOCertTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant VOCertTableModel::certificateText(const VOCertRow& row) {
  // The two-argument arg() fills both places in one pass, so a "%2" inside a subject name stays as
  // it is. Subject "Alice" with serial "0A" gives "Alice[0A]".
  if (row.cert != nullptr)
    return QStringLiteral("%1[%2]").arg(row.cert->getSubjectName(), row.cert->getSerialNumber());
  if (!row.usbKey.isEmpty()) return QStringLiteral("<NULL>");
  // Neither a certificate nor a token name: an invalid QVariant leaves the cell blank.
  return QVariant();
}

QVariant VOCertTableModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the current list, so an index kept from a longer list yields
  // nothing instead of reading past the end. The tool tip repeats the cell's text, readable even
  // where a narrow column cuts it off.
  if (!index.isValid() || index.model() != this || index.row() < 0 ||
      index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
    return QVariant();
  const VOCertRow& row = m_tokens->certRows()[static_cast<size_t>(index.row())];
  if (index.column() == kTokenColumn) return row.usbKey;
  if (index.column() == kCertColumn) return certificateText(row);
  return QVariant();
}

QVariant VOCertTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return QVariant();
  // The identifier is the same in every language, while the displayed title is translated.
  if (role == Qt::UserRole) return columnIdentifier(section);
  if (role != Qt::DisplayRole) return QVariant();
  return section == kTokenColumn ? QCoreApplication::translate("KeyDesk", "USB Key")
                                 : QCoreApplication::translate("KeyDesk", "Certificate");
}

Qt::ItemFlags VOCertTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
