/*
 * Looks up and edits members of an owned JSON value, copies a parsed View tree into one, and
 * writes one out as text. Both conversions use an explicit stack instead of recursion, so nesting
 * depth costs heap memory, not call stack. A step takes the next child of the top container,
 * finishes it at once if it is a scalar, or pushes a frame if it is a container. Frames point into
 * the containers being walked, so the tree must not be changed from elsewhere meanwhile. The first
 * error ends the walk and is returned.
 */
#include "json/value.h"

#include <algorithm>

namespace korvane::json {

// Integers beyond 2^53 may be rounded: 18446744073709551615 becomes 18446744073709551616.0.
double Value::AsDouble() const {
  switch (type()) {
    case Type::kInt: return static_cast<double>(AsInt());
    case Type::kUint: return static_cast<double>(AsUint());
    case Type::kDouble: return std::get<double>(v_);
    default: return std::get<double>(v_);  // throws: not a number
  }
}

const Value* Value::Find(std::string_view key) const {
  if (type() != Type::kObject) return nullptr;
  const Object& obj = AsObject();
  // Walking backwards meets the last duplicate first: in {"k":1,"K":2,"k":3}, "k" gives 3. The
  // pointer returned goes stale once the object's vector reallocates.
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // Casting const away is sound because this overload runs only on a non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  // A value that is neither null nor an object also gets here, since Find returned nullptr for it;
  // AsObject then throws std::bad_variant_access.
  Object& obj = AsObject();
  obj.push_back(Member{std::move(key), std::move(v)});
  return obj.back().value;
}

// The returned reference lasts until the array next reallocates, so a further Append may
// invalidate it. On anything but null or an array, AsArray throws.
Value& Value::Append(Value v) {
  if (is_null()) v_ = Array{};
  Array& arr = AsArray();
  arr.push_back(std::move(v));
  return arr.back();
}

namespace {

// A failed integer read is not an error but moves on to the next wider type: 18446744073709551615
// misses int64 and fits uint64, while 36893488147419103232 misses both and becomes a double. Only
// the double read can fail the call.
base::Result<Value> NumberValue(View v) {
  if (v.IsInteger()) {
    if (base::Result<std::int64_t> i = v.GetInt64()) return Value(*i);
    if (base::Result<std::uint64_t> u = v.GetUint64()) return Value(*u);
  }
  base::Result<double> d = v.GetDouble();
  if (!d) return std::unexpected(d.error());
  return Value(*d);
}

// An array or object being filled; `object` tells which iterator pair is in use. `target` lies
// inside the parent's vector and stays valid because the parent gains no element until this frame
// is popped.
struct BuildFrame {
  Value* target;
  bool object;
  View::ArrayRange::iterator array_it, array_end;
  View::ObjectRange::iterator object_it, object_end;
};

}  // namespace

base::Result<Value> Value::FromView(View root) {
  std::vector<BuildFrame> stack;
  // Fills `slot` from `v`; a container is left on the stack to be filled.
  auto fill = [&](View v, Value& slot) -> base::Status {
    switch (v.kind()) {
      case Kind::kNull: slot = Value(); return {};
      case Kind::kTrue: slot = Value(true); return {};
      case Kind::kFalse: slot = Value(false); return {};
      case Kind::kString: slot = Value(v.GetString()); return {};
      case Kind::kNumber: {
        base::Result<Value> n = NumberValue(v);
        if (!n) return std::unexpected(n.error());
        slot = std::move(*n);
        return {};
      }
      case Kind::kArray: {
        Array arr;
        arr.reserve(v.size());
        slot = Value(std::move(arr));
        View::ArrayRange r = v.Elements();
        // This may reallocate the stack, so a reference to an earlier frame must not be used after
        // fill returns.
        stack.push_back(BuildFrame{&slot, false, r.begin(), r.end(), {}, {}});
        return {};
      }
      case Kind::kObject: {
        Object obj;
        obj.reserve(v.size());
        slot = Value(std::move(obj));
        View::ObjectRange r = v.Members();
        stack.push_back(BuildFrame{&slot, true, {}, {}, r.begin(), r.end()});
        return {};
      }
    }
    return {};
  };
  Value result;
  base::Status s = fill(root, result);
  if (!s) return std::unexpected(s.error());
  while (!stack.empty()) {
    BuildFrame& top = stack.back();
    Value* slot = nullptr;
    View child;
    if (!top.object) {
      if (top.array_it == top.array_end) {
        stack.pop_back();
        continue;
      }
      child = *top.array_it;
      // Advanced before fill runs, as `top` may dangle afterwards.
      ++top.array_it;
      slot = &top.target->AsArray().emplace_back();
    } else {
      if (top.object_it == top.object_end) {
        stack.pop_back();
        continue;
      }
      View::Member m = *top.object_it;
      ++top.object_it;
      Object& obj = top.target->AsObject();
      // Appending rather than calling Set keeps duplicate keys in source order and avoids a search
      // per member.
      obj.push_back(Member{m.key.GetString(), Value()});
      slot = &obj.back().value;
      child = m.value;
    }
    s = fill(child, *slot);
    if (!s) return std::unexpected(s.error());
  }
  return result;
}

namespace {

// An open container while writing: the elements or members still to write. Sorted objects walk
// their stretch [pos, order_end) of the shared order list by position, since the list grows (and
// may move) as nested objects add theirs.
struct WriteFrame {
  enum class Kind : unsigned char { kArray, kObject, kSortedObject };
  // Selects the fields that hold values: elem and elem_end for kArray, member and member_end for
  // kObject, the last three for kSortedObject. The others must not be read.
  Kind kind;
  const Value* elem;
  const Value* elem_end;
  const Value::Member* member;
  const Value::Member* member_end;
  std::size_t pos;
  std::size_t order_begin;
  std::size_t order_end;
};

// The frames of the open containers: the first few in place, so writing a value of ordinary depth
// allocates nothing.
class WriteStack {
 public:
  bool empty() const { return size_ == 0; }
  WriteFrame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  // The frame may hold leftovers of a popped one, so the caller sets `kind` and every field that
  // kind uses. Frame 32 is the last in place; frame 33 is the first in spill_.
  WriteFrame& push() {
    ++size_;
    if (size_ <= kInline) return inline_[size_ - 1];
    return spill_.emplace_back();
  }
  void pop() {
    // Tested before the decrement: at size_ 33 the top frame is still the one in spill_.
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 32;
  WriteFrame inline_[kInline];  // left uninitialised: only pushed frames are read
  std::vector<WriteFrame> spill_;
  std::size_t size_ = 0;
};

}  // namespace

// On failure, the text written before the bad number stays in the writer's output.
base::Status Value::Write(Writer& w, bool sort_keys) const {
  WriteStack stack;
  std::vector<const Member*> order;  // sorted objects' members, frame after frame
  const Value* v = this;
  for (;;) {
    // Writes v: a scalar at once, a container opened with its frame pushed.
    switch (v->type()) {
      // type() is the variant's index, so each get_if here names the alternative held and cannot
      // return null.
      case Type::kNull: w.Null(); break;
      case Type::kBool: w.Bool(*std::get_if<bool>(&v->v_)); break;
      case Type::kInt: w.Int(*std::get_if<std::int64_t>(&v->v_)); break;
      case Type::kUint: w.Uint(*std::get_if<std::uint64_t>(&v->v_)); break;
      case Type::kDouble: {
        base::Status s = w.Double(*std::get_if<double>(&v->v_));
        if (!s) return s;
        break;
      }
      case Type::kString: w.String(*std::get_if<std::string>(&v->v_)); break;
      case Type::kRaw: w.Raw(std::get_if<RawText>(&v->v_)->text); break;
      case Type::kArray: {
        const Array& arr = *std::get_if<Array>(&v->v_);
        w.BeginArray();
        WriteFrame& f = stack.push();
        f.kind = WriteFrame::Kind::kArray;
        f.elem = arr.data();
        f.elem_end = arr.data() + arr.size();
        break;
      }
      case Type::kObject: {
        const Object& obj = *std::get_if<Object>(&v->v_);
        w.BeginObject();
        WriteFrame& f = stack.push();
        if (!sort_keys) {
          f.kind = WriteFrame::Kind::kObject;
          f.member = obj.data();
          f.member_end = obj.data() + obj.size();
          break;
        }
        f.kind = WriteFrame::Kind::kSortedObject;
        f.order_begin = order.size();
        for (const Member& m : obj) order.push_back(&m);
        auto first = order.begin() + static_cast<std::ptrdiff_t>(f.order_begin);
        // Stability keeps equal keys in insertion order, which the pass below relies on to find
        // the last one.
        std::stable_sort(first, order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        // Of equal keys the last inserted wins.
        std::size_t out = f.order_begin;
        // Compacts in place; `out` never passes i, so no unread entry is overwritten.
        // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3; b:1 is skipped and two entries remain.
        for (std::size_t i = f.order_begin; i < order.size(); ++i) {
          if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
          order[out++] = order[i];
        }
        order.resize(out);
        f.order_end = out;
        f.pos = f.order_begin;
        break;
      }
    }
    // The next value to write, closing the containers that are done.
    for (;;) {
      // A scalar root ends here at once, as it pushed no frame.
      if (stack.empty()) return {};
      WriteFrame& top = stack.back();
      if (top.kind == WriteFrame::Kind::kArray) {
        if (top.elem != top.elem_end) {
          v = top.elem++;
          break;
        }
        w.EndArray();
      } else {
        // Stays null when the object has no members left, which leads to EndObject below.
        const Member* m = nullptr;
        if (top.kind == WriteFrame::Kind::kObject) {
          if (top.member != top.member_end) m = top.member++;
        } else if (top.pos < top.order_end) {
          m = order[top.pos++];
        } else {
          order.resize(top.order_begin);  // the frame's members are last in the list
        }
        if (m != nullptr) {
          w.Key(m->key);
          v = &m->value;
          break;
        }
        w.EndObject();
      }
      stack.pop();  // `top` is not used after this
    }
  }
}

// Partial text from a failed Write is dropped with `out`; the caller gets just the error.
base::Result<std::string> Value::ToJSON(bool sort_keys) const {
  std::string out;
  Writer w(out);
  base::Status s = Write(w, sort_keys);
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace korvane::json
