// The token outline: one top-level item per shown token, one child per
// certificate of that token. The items are built once per change of the
// token list, inside the model's reset, and live until the next one, so a
// view never holds an item that is gone.
#ifndef BRISKO_KEYDESK_GUI_VO_TOKEN_OUTLINE_MODEL_H
#define BRISKO_KEYDESK_GUI_VO_TOKEN_OUTLINE_MODEL_H

#include <cstdint>
#include <memory>
#include <vector>

#include <QAbstractItemModel>
#include <QString>

#include "vo_token_list.h"

// One item of the outline: a token (a container) or one of its certificates.
class VONodeData {
 public:
  VONodeData(const QString& text, bool container, int64_t slotId, const QString& certType,
             int64_t certNum, VONodeData* parent);

  // A token item with a child per certificate of the token.
  // Shown by the title given.
  static std::unique_ptr<VONodeData> tokenNode(const VOToken& token, const QString& title);

  const QString& returnStr() const { return m_strShow; }
  bool isContainer() const { return m_container; }
  int64_t numberOfChildren() const { return static_cast<int64_t>(m_children.size()); }
  const std::vector<std::unique_ptr<VONodeData>>& childrenNodes() const { return m_children; }
  int64_t getSlotId() const { return m_slotId; }
  // "slot-number-class": a certificate row's index; a token item's
  // ("slot-0-") matches no row.
  QString getCertIndex() const;
  VONodeData* parentNode() const { return m_parent; }
  // Its place among its siblings.
  int row() const { return m_row; }
  void setRow(int row) { m_row = row; }

 private:
  std::vector<std::unique_ptr<VONodeData>> m_children;
  QString m_strShow;
  bool m_container;
  int64_t m_slotId;
  QString m_certType;
  int64_t m_certNum;
  VONodeData* m_parent;
  int m_row = 0;
};

class VOTokenOutlineModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  explicit VOTokenOutlineModel(const VOTokenList* tokens, QObject* parent = nullptr);
  ~VOTokenOutlineModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The item behind an index; null for the root and for a foreign index.
  const VONodeData* nodeAt(const QModelIndex& index) const;

 private:
  void tokensAboutToChange();
  void tokensChanged();
  void rebuild();

  const VOTokenList* m_tokens;
  std::vector<std::unique_ptr<VONodeData>> m_rootNodes;
  bool m_resetting = false;
};

#endif
