/*
 * Lays out the main window: the outline and the certificate table side by side in a splitter, with
 * a row of buttons below. The constructor creates the widgets without texts or data; setTexts()
 * and setModels() fill them in, and fitToScreen() belongs after the texts, since the size follows
 * from them. No button is connected to an action here, so whoever owns the window connects to its
 * public widgets.
 */
#include "gui/vo_main_window.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTreeView>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "gui/vo_sheet.h"

namespace {

QPushButton* Button(QWidget* parent, const char* name) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

// Looks the key up in the "KeyDesk" context; where no translation is found, Qt returns the key
// itself, so "ShowCert" would show as it stands.
QString T(const char* text) { return QCoreApplication::translate("KeyDesk", text); }

}  // namespace

VOMainWindow::VOMainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("window"));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  auto* splitter = new QSplitter(Qt::Horizontal, central);
  m_outlineView = new QTreeView(splitter);
  m_outlineView->setObjectName(QStringLiteral("m_outlineView"));
  m_outlineView->setHeaderHidden(true);
  m_outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_outlineView->setSelectionMode(QAbstractItemView::SingleSelection);
  m_outlineView->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Lets the view measure one row and use its height for the rest, which holds as long as the rows
  // are equally high.
  m_outlineView->setUniformRowHeights(true);

  m_certBox = new QGroupBox(splitter);
  m_certBox->setObjectName(QStringLiteral("m_certBox"));
  auto* boxLayout = new QVBoxLayout(m_certBox);
  m_tokenView = new QTableView(m_certBox);
  m_tokenView->setObjectName(QStringLiteral("m_tokenView"));
  m_tokenView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_tokenView->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_tokenView->setSelectionMode(QAbstractItemView::SingleSelection);
  m_tokenView->verticalHeader()->hide();
  m_tokenView->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  m_tokenView->horizontalHeader()->setStretchLastSection(true);
  m_tokenView->setWordWrap(false);
  m_tokenView->setTextElideMode(Qt::ElideMiddle);
  // Tab leaves the table for the buttons; the arrows move in it.
  m_tokenView->setTabKeyNavigation(false);
  boxLayout->addWidget(m_tokenView);
  // Both widgets were created inside the splitter already; adding them again moves each to the
  // end, which fixes the outline at index 0 and the box at index 1, the indices the stretch
  // factors use.
  splitter->addWidget(m_outlineView);
  splitter->addWidget(m_certBox);
  splitter->setStretchFactor(0, 2);
  splitter->setStretchFactor(1, 3);
  layout->addWidget(splitter, 1);

  auto* buttons = new QHBoxLayout;
  m_refreshButton = Button(central, "m_refreshButton");
  m_showCertButton = Button(central, "m_showCertButton");
  m_changePasswordButton = Button(central, "m_changePasswordButton");
  m_changeTokenNameButton = Button(central, "m_changeTokenNameButton");
  m_showAboutWin = Button(central, "m_showAboutWin");
  buttons->addWidget(m_refreshButton);
  buttons->addWidget(m_showCertButton);
  buttons->addWidget(m_changePasswordButton);
  buttons->addWidget(m_changeTokenNameButton);
  buttons->addStretch(1);
  buttons->addWidget(m_showAboutWin);
  layout->addLayout(buttons);
  setCentralWidget(central);
  QWidget* order[] = {m_outlineView, m_tokenView, m_refreshButton, m_showCertButton,
                      m_changePasswordButton, m_changeTokenNameButton, m_showAboutWin};
  // Each step links a widget to the one before it, so the loop starts at 1: seven widgets make six
  // links.
  for (size_t at = 1; at < sizeof order / sizeof order[0]; ++at)
    QWidget::setTabOrder(order[at - 1], order[at]);
}

void VOMainWindow::fitToScreen() {
  // Half the screen at least, for the lists; more where the texts ask.
  const QScreen* screen = this->screen();
  // An available area of 1920x1040 gives a preferred size of 960x520. Without a screen the size is
  // invalid (-1 by -1) and the layout's own hint decides.
  const QSize half = screen != nullptr ? screen->availableGeometry().size() / 2 : QSize();
  VOFitToScreen(this, half);
}

void VOMainWindow::setTexts() {
  setWindowTitle(T("App Title"));
  m_refreshButton->setText(T("Refresh"));
  m_showCertButton->setText(T("ShowCert"));
  m_showAboutWin->setText(T("About"));
  m_changePasswordButton->setText(T("ChangePassword"));
  m_changeTokenNameButton->setText(T("ChangeName"));
  m_certBox->setTitle(T("Cert"));
}

// Neither view takes ownership of its model, so both models have to be kept alive by the caller.
void VOMainWindow::setModels(QAbstractItemModel* outline, QAbstractItemModel* table) {
  m_outlineView->setModel(outline);
  m_tokenView->setModel(table);
  // This has to follow setModel(): the header has no section 0 until the table has a model with
  // columns.
  m_tokenView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  // A changed list shows every token's certificates at once.
  connect(outline, &QAbstractItemModel::modelReset, m_outlineView, &QTreeView::expandAll);
}

void VOMainWindow::setSearching(bool searching) {
  if (searching)
    statusBar()->showMessage(T("Looking for USB Keys…"));
  else
    statusBar()->clearMessage();
}

// Only the buttons are switched; the outline and the table still take selections and scroll.
void VOMainWindow::setButtonEnable(bool enabled) {
  for (QPushButton* button : {m_refreshButton, m_showCertButton, m_changePasswordButton,
                              m_changeTokenNameButton, m_showAboutWin})
    button->setEnabled(enabled);
}
