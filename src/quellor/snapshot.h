// snapshot.h: a value that writers swap whole and that every I/O thread reads on every request.
#ifndef KORVANE_QUELLOR_SNAPSHOT_H_
#define KORVANE_QUELLOR_SNAPSHOT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane::quellor {

// Snapshot holds an immutable value behind a shared pointer, as std::atomic<std::shared_ptr> does,
// for values read far more often than they change. A load of the atomic writes two cache lines that
// every thread shares (its lock bit and the value's reference count), so each load fetches them from
// the core that loaded last. Here each thread keeps a reference of its own to the current value (a
// count that thread alone writes, while the value it refers to stays shared) and reads a version
// number that only Store writes. A Load that runs while a Store is under way may return the value
// from before it, as a load of the atomic just before the store would.
template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  void Store(std::shared_ptr<const T> value) {
    value_.store(std::move(value));
    version_.fetch_add(1, std::memory_order_release);
  }

  std::shared_ptr<const T> Load() const {
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    Slot& slot = SlotOf(id_);
    if (slot.owner != id_ || slot.version != version) {
      std::shared_ptr<const T> value = value_.load();
      slot.owner = id_;
      slot.version = version;
      // The thread's own reference: a pointer to the value whose count is that of a holder of
      // the shared reference.
      slot.local = value ? std::shared_ptr<const T>(
                               std::make_shared<const std::shared_ptr<const T>>(value), value.get())
                         : nullptr;
    }
    return slot.local;
  }

 private:
  struct Slot {
    std::uint64_t owner = 0;  // the id of the Snapshot whose value `local` is; 0: none
    std::uint64_t version = 0;
    std::shared_ptr<const T> local;
  };
  // A few slots per thread and value type; two live snapshots of one type that share a slot
  // (snapshot ids 8 apart) stay correct and only reload more often.
  static constexpr std::size_t kSlots = 8;
  static Slot& SlotOf(std::uint64_t id) {
    thread_local std::array<Slot, kSlots> slots;
    return slots[id % kSlots];
  }
  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<std::shared_ptr<const T>> value_;
  std::atomic<std::uint64_t> version_{0};
  const std::uint64_t id_ = NextId();
};

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_SNAPSHOT_H_
