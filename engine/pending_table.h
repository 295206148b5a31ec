// PendingTable: the operations of a record stream on one table, kept as an ordered list of
// pieces (stretches of its old records and payloads in the stream) and merged into the table's
// block once.
//
// A table as one-by-one application would have it at any point of the stream is a sequence of
// pieces: stretches of its old records, in their old order, and payloads of records in the
// stream. While the indexes ascend the pieces are only ever appended to (the old records after
// the last one reached form one implicit stretch); an index that goes back turns the list into
// a treap keyed by position, where an operation splits at its index and costs log pieces. The
// table's block is then rewritten once: old stretches that move down from the front, those that
// move up from the back, then the payloads into the gaps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "common/owned_array.h"
#include "format/update_record.h"

namespace kdx {

// What an operation does to a table of n records, by the bounds rules of ApplyTableOperation:
// an insert beyond the count appends, a delete or replace at the count changes nothing.
enum class Edit { kRefused, kNothing, kInsert, kDelete, kReplace };

struct Placed {
  Edit edit = Edit::kRefused;
  size_t at = 0;
};

inline Placed Place(uint16_t operation, uint32_t index, size_t n)
{
  const size_t i = index;
  switch (operation & kOperationCodeMask) {
    case OP_APPEND: return {Edit::kInsert, n};
    case OP_INSERT: return {Edit::kInsert, i > n ? n : i};
    case OP_DELETE:
      if (i > n) return {};
      return {i == n ? Edit::kNothing : Edit::kDelete, i};
    case OP_REPLACE:
      if (i > n) return {};
      return {i == n ? Edit::kNothing : Edit::kReplace, i};
    default: return {};
  }
}

// A stretch of a table as the operations so far have left it: `length` old records from index
// `start`, or, with length 0, the one record whose payload lies at offset `start` of the stream.
struct Piece {
  uint32_t start;
  uint32_t length;
};

inline uint32_t RecordsOf(const Piece& piece) { return piece.length == 0 ? 1 : piece.length; }

// The operations of a stream on one table, kept as pieces until Merge writes the table. The
// table (its GrowArray) stays the caller's; between Begin and Merge only its block may grow.
class PendingTable {
 public:
  // Starts keeping the edits of `table` (width bytes a record) for at most `records` more
  // records of the stream, `adds` of which insert or append. The block is grown at once so that
  // the merge has room for the old records and the new ones side by side. False when memory
  // cannot be had; the table's records are unchanged then.
  [[nodiscard]] bool Begin(GrowArray* table, size_t width, size_t records, size_t adds);

  bool Begun() const { return table_ != nullptr; }
  // The records of the table as the edits so far leave it.
  size_t Count() const { return tree_ ? SizeOf(root_) : merged_ + (oldCount_ - passed_); }
  // Payloads are waiting to go into the table (the follow-up cannot move their bounds).
  bool HoldsPayloads() const { return payloads_ != 0; }

  // True when the edit goes back before the pieces appended so far: the list must become a tree.
  bool NeedsTree(const Placed& placed) const { return !tree_ && placed.edit != Edit::kNothing && placed.at < merged_; }

  // Turns the pieces into a treap with room for `records` more records. False when memory
  // cannot be had; the pieces are unchanged then.
  [[nodiscard]] bool MakeTree(size_t records);

  // Keeps one edit that Place allowed on this table; `payload` is the stream offset of the
  // record's payload. Cannot fail once NeedsTree and MakeTree have been seen to.
  void Apply(const Placed& placed, uint32_t payload)
  {
    if (placed.edit == Edit::kNothing) return;
    const bool adds = placed.edit != Edit::kDelete;
    if (adds) ++payloads_;
    if (tree_) {
      ApplyToTree(placed, payload);
      return;
    }
    const size_t copy = placed.at - merged_;
    AddStretch(passed_, copy);
    passed_ += copy;
    merged_ += copy;
    if (placed.edit != Edit::kInsert) ++passed_;  // the old record dropped
    if (adds) {
      pieces_[pieceCount_++] = Piece{payload, 0};
      ++merged_;
    }
  }

  // Rewrites the table from its pieces inside its own block (payloads copied from `stream`)
  // and starts afresh from there.
  void Merge(const uint8_t* stream);

 private:
  struct Node {
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t priority = 0;
    uint32_t size = 0;  // records in the subtree
    Piece piece{0, 0};
  };

  void Restart();

  void AddStretch(size_t from, size_t count)
  {
    if (count == 0) return;
    if (pieceCount_ > 0) {
      Piece& previous = pieces_[pieceCount_ - 1];
      if (previous.length != 0 && previous.start + size_t{previous.length} == from) {
        previous.length += static_cast<uint32_t>(count);
        return;
      }
    }
    pieces_[pieceCount_++] = Piece{static_cast<uint32_t>(from), static_cast<uint32_t>(count)};
  }

  // In order (forward) or in reverse, the pieces with the implicit tail of the list.
  template <typename F>
  void ForEach(bool forward, F&& f);
  template <typename F>
  void Visit(uint32_t t, bool forward, F& f);

  uint32_t SizeOf(uint32_t t) const { return nodes_[t].size; }
  void Update(uint32_t t)
  {
    Node& n = nodes_[t];
    n.size = SizeOf(n.left) + SizeOf(n.right) + RecordsOf(n.piece);
  }
  uint32_t NewNode(const Piece& piece);
  uint32_t Join(uint32_t a, uint32_t b);
  // The first k records of t into *left, the rest into *right; a stretch across the cut is cut.
  void Split(uint32_t t, size_t k, uint32_t* left, uint32_t* right);
  void ApplyToTree(const Placed& placed, uint32_t payload);

  GrowArray* table_ = nullptr;
  size_t width_ = 0;
  size_t oldCount_ = 0;
  // The list: pieces of the records merged so far, then old records from passed_ on.
  OwnedArray<Piece> pieces_;
  size_t pieceCount_ = 0;
  size_t merged_ = 0;
  size_t passed_ = 0;
  size_t payloads_ = 0;
  // The tree, once an index went back.
  bool tree_ = false;
  OwnedArray<Node> nodes_;
  uint32_t nodeCount_ = 1;
  uint32_t root_ = 0;
  uint32_t seed_ = 0x9E3779B9u;
};

}  // namespace kdx
