// The pieces of a table's pending operations: the treap they become once an index goes back,
// and the merge that writes them into the table's block.
#include "engine/pending_table.h"

#include <cstring>

#include "common/memory.h"

namespace kdx {

// Does all the allocating that can fail before anything is pending: the table's block grows for
// the largest count the adds can lead to, so Merge can work in place. False on overflow, on no
// memory, or when the count would pass 32 bits, which piece positions are held in. A failure after
// the growth leaves a larger capacity but the same count.
bool PendingTable::Begin(GrowArray* table, size_t width, size_t records, size_t adds)
{
  size_t most = 0;
  size_t need = 0;
  size_t pieces = 0;
  if (__builtin_add_overflow(table->count, adds, &most) || most > 0xFFFFFFFFu ||
      __builtin_mul_overflow(most, width, &need) || __builtin_mul_overflow(records, size_t{2}, &pieces)) {
    return false;
  }
  if (need > table->capacity) {
    auto* grown = static_cast<uint8_t*>(Reallocate(table->data, need));
    if (grown == nullptr) return false;
    table->data = grown;
    table->capacity = need;
  }
  if (!pieces_.Reset(pieces + 1)) return false;
  table_ = table;
  width_ = width;
  Restart();
  return true;
}

// Joins the pieces in table order, then the untouched tail, so that an in-order walk gives the
// pending table. Node 0 stands for the empty tree, hence counting from 1.
bool PendingTable::MakeTree(size_t records)
{
  // A replace inside an old stretch of 10 at offset 4 cuts it into 4, 1 and 5 (two new nodes) and
  // adds the payload's node. Dropped nodes are not reused.
  const size_t need = 2 + pieceCount_ + 3 * records;  // each record makes at most three nodes
  if (nodes_.Capacity() < need && !nodes_.Reset(need)) return false;
  nodes_[0] = Node{};
  nodeCount_ = 1;
  root_ = 0;
  for (size_t p = 0; p < pieceCount_; ++p) root_ = Join(root_, NewNode(pieces_[p]));
  if (passed_ < oldCount_) {
    root_ = Join(root_, NewNode(Piece{static_cast<uint32_t>(passed_), static_cast<uint32_t>(oldCount_ - passed_)}));
  }
  tree_ = true;
  return true;
}

void PendingTable::Restart()
{
  oldCount_ = table_->count;
  pieceCount_ = 0;
  merged_ = 0;
  passed_ = 0;
  payloads_ = 0;
  tree_ = false;
  root_ = 0;
  nodeCount_ = 1;
}

template <typename F>
void PendingTable::ForEach(bool forward, F&& f)
{
  if (tree_) {
    Visit(root_, forward, f);
    return;
  }
  // The old records from passed_ on are in no piece yet; they come last going forward and first
  // going backward.
  const Piece tail{static_cast<uint32_t>(passed_), static_cast<uint32_t>(oldCount_ - passed_)};
  if (!forward && tail.length != 0) f(tail);
  if (forward) {
    for (size_t p = 0; p < pieceCount_; ++p) f(pieces_[p]);
  } else {
    for (size_t p = pieceCount_; p-- > 0;) f(pieces_[p]);
  }
  if (forward && tail.length != 0) f(tail);
}

template <typename F>
void PendingTable::Visit(uint32_t t, bool forward, F& f)
{
  if (t == 0) return;
  Visit(forward ? nodes_[t].left : nodes_[t].right, forward, f);
  f(nodes_[t].piece);
  Visit(forward ? nodes_[t].right : nodes_[t].left, forward, f);
}

void PendingTable::Merge(const uint8_t* stream)
{
  if (table_ == nullptr || (!tree_ && pieceCount_ == 0 && passed_ == 0)) return;
  const size_t count = Count();
  const size_t w = width_;
  uint8_t* data = table_->data;
  // Old stretches that move down, from the front: each lands where no stretch still to move
  // lies. Then those that move up, from the back, likewise. Then the payloads into the gaps.
  size_t at = 0;
  ForEach(true, [&](const Piece& p) {
    // Source and destination may overlap, hence memmove.
    if (p.length != 0 && at < p.start) std::memmove(data + at * w, data + size_t{p.start} * w, size_t{p.length} * w);
    at += RecordsOf(p);
  });
  size_t end = count;
  ForEach(false, [&](const Piece& p) {
    end -= RecordsOf(p);
    if (p.length != 0 && end > p.start) std::memmove(data + end * w, data + size_t{p.start} * w, size_t{p.length} * w);
  });
  at = 0;
  ForEach(true, [&](const Piece& p) {
    // A piece of length 0 is one new record, its start a byte offset into stream.
    if (p.length == 0) std::memcpy(data + at * w, stream + p.start, w);
    at += RecordsOf(p);
  });
  // Set before Restart, which takes the old count from the table.
  table_->count = count;
  Restart();
}

uint32_t PendingTable::NewNode(const Piece& piece)
{
  // xorshift32: the tree's shape only has to be unrelated to the indexes of the stream.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
  const uint32_t t = nodeCount_++;
  nodes_[t] = Node{0, 0, seed_, RecordsOf(piece), piece};
  return t;
}

// Every record of a comes before those of b; the root of higher priority stays on top.
uint32_t PendingTable::Join(uint32_t a, uint32_t b)
{
  if (a == 0) return b;
  if (b == 0) return a;
  if (nodes_[a].priority > nodes_[b].priority) {
    nodes_[a].right = Join(nodes_[a].right, b);
    Update(a);
    return a;
  }
  nodes_[b].left = Join(a, nodes_[b].left);
  Update(b);
  return b;
}

// Cuts tree t so that its first k records go to left and the rest to right; a k past the end puts
// all in left.
void PendingTable::Split(uint32_t t, size_t k, uint32_t* left, uint32_t* right)
{
  if (t == 0) {
    *left = 0;
    *right = 0;
    return;
  }
  Node& n = nodes_[t];
  const size_t before = SizeOf(n.left);
  const size_t own = RecordsOf(n.piece);
  if (k <= before) {
    uint32_t inner = 0;
    Split(n.left, k, left, &inner);
    n.left = inner;
    Update(t);
    *right = t;
  } else if (k >= before + own) {
    uint32_t inner = 0;
    Split(n.right, k - before - own, &inner, right);
    n.right = inner;
    Update(t);
    *left = t;
  } else {
    // Only an old stretch of two or more records gets here: start 10, length 6, cut after 4,
    // becomes 10 with 4 and 14 with 2.
    const uint32_t keep = static_cast<uint32_t>(k - before);
    const Piece rest{n.piece.start + keep, n.piece.length - keep};
    n.piece.length = keep;
    const uint32_t after = n.right;
    n.right = 0;
    Update(t);
    *left = t;
    *right = Join(NewNode(rest), after);
  }
}

void PendingTable::ApplyToTree(const Placed& placed, uint32_t payload)
{
  uint32_t left = 0;
  uint32_t right = 0;
  Split(root_, placed.at, &left, &right);
  // A replace takes both branches: it drops the record at the place, then puts the payload there.
  if (placed.edit != Edit::kInsert) {
    uint32_t dropped = 0;
    Split(right, 1, &dropped, &right);
  }
  if (placed.edit != Edit::kDelete) left = Join(left, NewNode(Piece{payload, 0}));
  root_ = Join(left, right);
}

}  // namespace kdx
