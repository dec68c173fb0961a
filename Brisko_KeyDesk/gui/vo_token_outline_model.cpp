/*
 * Turns the token list into a two-level tree for the outline view. The list's two signals frame a
 * model reset: the first begins it, the second rebuilds the items and ends it. Each model index
 * carries a bare pointer to its VONodeData, so items may be replaced only inside a reset.
 * Top-level items belong to m_rootNodes and certificate items to their token's item, with plain
 * pointers leading back up.
 */
#include "gui/vo_token_outline_model.h"

VONodeData::VONodeData(const QString& text, bool container, int64_t slotId,
                       const QString& certType, int64_t certNum, VONodeData* parent)
    : m_strShow(text),
      m_container(container),
      m_slotId(slotId),
      m_certType(certType),
      m_certNum(certNum),
      m_parent(parent) {}

std::unique_ptr<VONodeData> VONodeData::tokenNode(const VOToken& token, const QString& title) {
  const int64_t slotId = static_cast<int64_t>(token.getSlot().getSlotId());
  // A token item has no certificate of its own, hence the empty type, the number 0 and the null
  // parent.
  std::unique_ptr<VONodeData> node(
      new VONodeData(title, true, slotId, QString(""), 0, nullptr));
  for (const VOTokenCert& entry : token.getCertArray()) {
    const VOCertInfo& cert = *entry.cert;
    // The child keeps node.get() as its parent; that address stays valid when the unique_ptr is
    // returned or moved into a vector, because only the pointer moves.
    std::unique_ptr<VONodeData> child(
        new VONodeData(QStringLiteral("%1-%2").arg(cert.getSubjectName(), cert.getCertType()),
                       false, slotId, cert.getCertType(), cert.getCertNum(), node.get()));
    // Taken before the child is added, so the size is its index: 0 for the first, 1 for the
    // second.
    child->setRow(static_cast<int>(node->m_children.size()));
    node->m_children.push_back(std::move(child));
  }
  return node;
}

QString VONodeData::getCertIndex() const {
  // Slot, number and class together form the key, since the number alone is not the whole index.
  return VOToken::certKey(static_cast<CK_SLOT_ID>(m_slotId), m_certNum, m_certType);
}

VOTokenOutlineModel::VOTokenOutlineModel(const VOTokenList* tokens, QObject* parent)
    : QAbstractItemModel(parent), m_tokens(tokens) {
  connect(tokens, &VOTokenList::tokensAboutToChange, this,
          &VOTokenOutlineModel::tokensAboutToChange);
  connect(tokens, &VOTokenList::tokensChanged, this, &VOTokenOutlineModel::tokensChanged);
  // The first build needs no reset, because no view can be attached during construction.
  rebuild();
}

VOTokenOutlineModel::~VOTokenOutlineModel() = default;

void VOTokenOutlineModel::tokensAboutToChange() {
  // A second announcement before the change is done must not begin another reset, as
  // tokensChanged() ends only one.
  if (m_resetting) return;
  m_resetting = true;
  beginResetModel();
}

void VOTokenOutlineModel::tokensChanged() {
  // A change announced only afterwards still resets the views.
  if (!m_resetting) beginResetModel();
  // Runs between the begin and the end of the reset, so that views read the new items once it
  // ends.
  rebuild();
  m_resetting = false;
  endResetModel();
}

void VOTokenOutlineModel::rebuild() {
  std::vector<std::unique_ptr<VONodeData>> nodes;
  for (const auto& entry : m_tokens->tokens()) {
    nodes.push_back(VONodeData::tokenNode(*entry.second, m_tokens->tokenTitle(entry.first)));
    // Here the item is already in the vector, so its row is the size less one: 0 after the first.
    nodes.back()->setRow(static_cast<int>(nodes.size()) - 1);
  }
  // The old items go only now, inside the reset, after every view has let go.
  m_rootNodes = std::move(nodes);
}

const VONodeData* VOTokenOutlineModel::nodeAt(const QModelIndex& index) const {
  // The model check comes before the cast below: another model's internal pointer need not point
  // to a VONodeData.
  if (!index.isValid() || index.model() != this) return nullptr;
  return static_cast<const VONodeData*>(index.internalPointer());
}

QModelIndex VOTokenOutlineModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column != 0) return QModelIndex();
  const VONodeData* parentNode = nodeAt(parent);
  // A null node alone would also mean the root; a valid parent without a node is a foreign index
  // and must not yield top-level items.
  if (parent.isValid() && parentNode == nullptr) return QModelIndex();
  const auto& siblings = parentNode != nullptr ? parentNode->childrenNodes() : m_rootNodes;
  if (static_cast<size_t>(row) >= siblings.size()) return QModelIndex();
  // The pointer stored here is what nodeAt() later reads back.
  return createIndex(row, column, siblings[static_cast<size_t>(row)].get());
}

QModelIndex VOTokenOutlineModel::parent(const QModelIndex& child) const {
  const VONodeData* node = nodeAt(child);
  if (node == nullptr || node->parentNode() == nullptr) return QModelIndex();
  VONodeData* parentNode = node->parentNode();
  // The index must equal the one index() gives for the same item, so it uses the parent's stored
  // row, column 0 and the same pointer.
  return createIndex(parentNode->row(), 0, parentNode);
}

int VOTokenOutlineModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(m_rootNodes.size());
  // By Qt's convention only column 0 has children.
  if (parent.column() != 0) return 0;
  const VONodeData* node = nodeAt(parent);
  return node != nullptr ? static_cast<int>(node->numberOfChildren()) : 0;
}

int VOTokenOutlineModel::columnCount(const QModelIndex& /*parent*/) const { return 1; }

QVariant VOTokenOutlineModel::data(const QModelIndex& index, int role) const {
  const VONodeData* node = nodeAt(index);
  if (node == nullptr) return QVariant();
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return node->returnStr();
  return QVariant();
}

Qt::ItemFlags VOTokenOutlineModel::flags(const QModelIndex& index) const {
  if (nodeAt(index) == nullptr) return Qt::NoItemFlags;
  // Nothing in the outline is editable.
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Tells views not to offer an expander, for certificates and also for a token without any.
  if (nodeAt(index)->numberOfChildren() == 0) flags |= Qt::ItemNeverHasChildren;
  return flags;
}
