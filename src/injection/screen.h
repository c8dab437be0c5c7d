// screen.h: where in a layer each rule's match can begin, found in one cheap pass, so that a
// rule's expression runs anchored at a handful of places instead of over the whole layer.
// Internal to the package.
//
// For every rule a screen names the literals its matches start with and, where one exists, a
// literal every match must reach within a bounded distance of its start. A position that fails
// either test cannot start a match; every other one is tried with the rule's own expression,
// anchored there, in increasing order, which finds exactly the successive leftmost-first matches
// an unanchored walk over the layer finds.
#ifndef KORVANE_INJECTION_SCREEN_H_
#define KORVANE_INJECTION_SCREEN_H_

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::injection::internal {

inline constexpr std::size_t kScreenedRules = 22;
static_assert(kScreenedRules <= 32, "the rules of a layer are a 32-bit mask");

// A non-owning reference to a callable, for the callbacks of ForEachMatch: the scanner passes a
// lambda for every rule of every layer, and std::function would put each on the heap.
template <typename Sig>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // implicit, as std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// The rule id each screen slot stands for, in rule table order; the scanner checks its table
// against these when it starts.
std::string_view ScreenRuleId(std::size_t rule);

// The candidates of the rules of one layer.
class LayerScreen {
 public:
  LayerScreen() = default;
  // Not copied: it holds pointers into its own lists.
  LayerScreen(const LayerScreen&) = delete;
  LayerScreen& operator=(const LayerScreen&) = delete;

  // Collects the candidates of the rules whose bit is set in `active` (bit i: rule i).
  void Build(std::string_view text, std::uint32_t active);

  // Whether rule `rule` has a place a match can begin (ForEachMatch finds nothing otherwise).
  bool HasStarts(std::size_t rule) const { return !starts_[rule].empty(); }

  // Calls `f` for each successive non-overlapping match of `re` (rule `rule`'s expression) in
  // the layer, at most `limit` times, as detect::ForEachMatch over the whole layer would; `f`
  // returns false to stop. When too many places pass the screen but do not match,
  // `may_match()` is asked whether the expression matches anywhere in the layer; only if so is
  // the rest of the layer walked unanchored.
  void ForEachMatch(std::size_t rule, const RE2& re, int limit, FunctionRef<bool()> may_match,
                    FunctionRef<bool(const re2::StringPiece&)> f) const;

 private:
  // The starts of Build that are found from a byte ("<", "!", "[", ":", "=", "g"), with the
  // positions of the stage bytes of every rule that has a start.
  void ByteStarts(std::string_view text, std::uint32_t active);
  // Whether stage `stage` of the rule's screen (and every later one) is met after `from`.
  bool Reaches(std::size_t rule, std::size_t stage, std::size_t from) const;
  // Whether [p, q) spans at most `reach` units (white-space runs counting one).
  bool WithinReach(std::size_t p, std::size_t q, int reach) const;

  std::string_view text_;
  std::uint32_t active_ = 0;  // the rules of the last Build
  std::vector<std::int32_t> starts_[kScreenedRules];
  std::vector<std::int32_t> stages_[kScreenedRules][2];
  // Per rule and stage, per occurrence: whether the later stages are met after it (-1 unknown).
  mutable std::vector<std::int8_t> memo_[kScreenedRules][2];
  // Per rule, when ready: for occurrence k of the first stage, the first occurrence at or after
  // it after which the later stages are met (the occurrence count if none).
  mutable std::vector<std::int32_t> next_ok_[kScreenedRules];
  // Per rule and stage: the positions of its stop bytes, gathered on first use (when ready; the
  // vector keeps its room from one layer to the next).
  mutable std::vector<std::int32_t> stops_[kScreenedRules][2];
  std::vector<std::uint64_t> units_;  // bit i: a unit begins at byte i (when has_units_)
  std::vector<std::uint64_t> word_bits_;  // scratch of Build: bit i: an ASCII word starts at byte i
  // Per rule and stage, for its occurrences and its stop bytes, when ready: per 64-byte block of
  // the layer, the index of the first position at or after the block's start.
  struct BlockIndex {
    std::vector<std::int32_t> first;
    void Build(const std::vector<std::int32_t>& v, std::size_t n);  // for positions `v` in n bytes
  };
  mutable BlockIndex stage_blocks_[kScreenedRules][2], stop_blocks_[kScreenedRules][2];
  // Which of the lists above are ready, bit r for rule r: kept as masks so that a Build resets
  // them all at once rather than flag by flag for every rule of the last layer.
  struct Ready {
    std::uint32_t next_ok = 0;
    std::uint32_t stops[2] = {};
    std::uint32_t stage_blocks[2] = {}, stop_blocks[2] = {};
  };
  mutable Ready ready_;
  // The number of positions of `v` below `x`, through `index` for a long list (built on first
  // use, when bit `rule` of `ready` is clear).
  std::size_t CountBelow(const std::vector<std::int32_t>& v, BlockIndex& index, std::uint32_t& ready,
                         std::size_t rule, std::size_t x) const;
  struct WordStart {
    std::uint32_t at;
    std::uint8_t bucket;
  };
  std::vector<WordStart> word_starts_;  // scratch of Build: the word starts with a bucket
  std::vector<std::int32_t> colons_, lts_;  // scratch of Build: where ':' and '<' are
  bool has_units_ = false;
  // The lists the word table's literals fill, by the table's list number, and which of them
  // belong to the rules `word_lists_for_` (when word_lists_ready_).
  std::vector<std::int32_t>* word_lists_[32] = {};
  std::uint32_t word_lists_for_ = 0, active_word_lists_ = 0;
  bool word_lists_ready_ = false;
};

}  // namespace korvane::injection::internal

#endif  // KORVANE_INJECTION_SCREEN_H_
