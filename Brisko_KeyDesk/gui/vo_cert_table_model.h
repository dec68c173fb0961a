// The certificate table: one line per certificate row of the token list,
// the token's name and "subject[serial]", or "<NULL>" for a token without
// certificates. Every change of the list resets the model.
#ifndef BRISKO_KEYDESK_GUI_VO_CERT_TABLE_MODEL_H
#define BRISKO_KEYDESK_GUI_VO_CERT_TABLE_MODEL_H

#include <QAbstractTableModel>
#include <QString>

#include "vo_token_list.h"

class VOCertTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kTokenColumn = 0, kCertColumn = 1, kColumnCount = 2 };
  // The columns' identifiers, also their header's Qt::UserRole data.
  static QString columnIdentifier(int column);

  explicit VOCertTableModel(const VOTokenList* tokens, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The text of a row's certificate column.
  static QVariant certificateText(const VOCertRow& row);

 private:
  void tokensAboutToChange();
  void tokensChanged();

  const VOTokenList* m_tokens;
  bool m_resetting = false;
};

#endif
