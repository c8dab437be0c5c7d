#include "json/value.h"

#include <algorithm>

namespace korvane::json {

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
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  Object& obj = AsObject();
  obj.push_back(Member{std::move(key), std::move(v)});
  return obj.back().value;
}

Value& Value::Append(Value v) {
  if (is_null()) v_ = Array{};
  Array& arr = AsArray();
  arr.push_back(std::move(v));
  return arr.back();
}

namespace {

base::Result<Value> NumberValue(View v) {
  if (v.IsInteger()) {
    if (base::Result<std::int64_t> i = v.GetInt64()) return Value(*i);
    if (base::Result<std::uint64_t> u = v.GetUint64()) return Value(*u);
  }
  base::Result<double> d = v.GetDouble();
  if (!d) return std::unexpected(d.error());
  return Value(*d);
}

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

struct WriteFrame {
  const Value* container;
  std::size_t pos;
  // Sorted objects only: their members' order, [order_begin, order_end) of the shared order list.
  std::size_t order_begin;
  std::size_t order_end;
};

// The frames of the open containers: the first few in place, so writing a value of ordinary depth
// allocates nothing.
class WriteStack {
 public:
  bool empty() const { return size_ == 0; }
  WriteFrame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(const WriteFrame& f) {
    if (size_ < kInline) {
      inline_[size_] = f;
    } else {
      spill_.push_back(f);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 32;
  WriteFrame inline_[kInline];
  std::vector<WriteFrame> spill_;
  std::size_t size_ = 0;
};

}  // namespace

base::Status Value::Write(Writer& w, bool sort_keys) const {
  WriteStack stack;
  std::vector<const Member*> order;  // sorted objects' members, frame after frame
  // Writes a scalar, or opens a container and leaves it on the stack.
  auto emit = [&](const Value& v) -> base::Status {
    switch (v.type()) {
      case Type::kNull: w.Null(); return {};
      case Type::kBool: w.Bool(v.AsBool()); return {};
      case Type::kInt: w.Int(v.AsInt()); return {};
      case Type::kUint: w.Uint(v.AsUint()); return {};
      case Type::kDouble: return w.Double(*std::get_if<double>(&v.v_));
      case Type::kString: w.String(*std::get_if<std::string>(&v.v_)); return {};
      case Type::kRaw: w.Raw(v.AsRaw()); return {};
      case Type::kArray:
        w.BeginArray();
        stack.push(WriteFrame{&v, 0, 0, 0});
        return {};
      case Type::kObject: {
        w.BeginObject();
        WriteFrame f{&v, 0, 0, 0};
        if (sort_keys) {
          const Object& obj = *std::get_if<Object>(&v.v_);
          f.order_begin = order.size();
          for (const Member& m : obj) order.push_back(&m);
          auto first = order.begin() + static_cast<std::ptrdiff_t>(f.order_begin);
          std::stable_sort(first, order.end(),
                           [](const Member* a, const Member* b) { return a->key < b->key; });
          // Of equal keys the last inserted wins.
          std::size_t out = f.order_begin;
          for (std::size_t i = f.order_begin; i < order.size(); ++i) {
            if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
            order[out++] = order[i];
          }
          order.resize(out);
          f.order_end = out;
          f.pos = f.order_begin;
        }
        stack.push(f);
        return {};
      }
    }
    return {};
  };
  base::Status s = emit(*this);
  if (!s) return s;
  while (!stack.empty()) {
    WriteFrame& top = stack.back();
    const Value* child = nullptr;
    if (top.container->type() == Type::kArray) {
      const Array& arr = *std::get_if<Array>(&top.container->v_);
      if (top.pos == arr.size()) {
        w.EndArray();
        stack.pop();
        continue;
      }
      child = &arr[top.pos++];
    } else {
      const Member* m = nullptr;
      if (sort_keys) {
        if (top.pos < top.order_end) {
          m = order[top.pos++];
        } else {
          order.resize(top.order_begin);  // the frame's members are last in the list
        }
      } else {
        const Object& obj = *std::get_if<Object>(&top.container->v_);
        if (top.pos < obj.size()) m = &obj[top.pos++];
      }
      if (m == nullptr) {
        w.EndObject();
        stack.pop();
        continue;
      }
      w.Key(m->key);
      child = &m->value;
    }
    s = emit(*child);  // may grow the stack: `top` is not used after this
    if (!s) return s;
  }
  return {};
}

base::Result<std::string> Value::ToJSON(bool sort_keys) const {
  std::string out;
  Writer w(out);
  base::Status s = Write(w, sort_keys);
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace korvane::json
