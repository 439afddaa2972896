#pragma once

// An ordered list with value semantics whose copies share storage until one of them writes.
// Copying costs one reference count; a write clones the list of element pointers and the one
// element it changes, never the others.
//
// A mutable reference from operator[] or from mutable iteration could outlive the moment it was
// handed out, so once one has been lent the list no longer shares the elements such a reference
// could reach: copies clone them instead. A write through one copy therefore never shows in
// another. References stay valid as a vector's would, until the element is removed or the list
// is assigned or destroyed. update() changes an element without lending a reference, so copies of
// that list keep sharing everything.
//
// Copies may live on other threads (the published state): the reference counts are atomic, and a
// count of one is read with acquire ordering before the storage is written in place.

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace lw {

template <class T>
class CopyOnWriteList {
  using Slot = std::shared_ptr<T>;
  using Slots = std::vector<Slot>;

 public:
  template <bool Const>
  class Iterator {
    using Base =
        std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iterator() = default;
    explicit Iterator(Base base) : base_(base) {}
    // A mutable iterator converts to a const one, as a vector's does.
    template <bool OtherConst, class = std::enable_if_t<Const && !OtherConst>>
    Iterator(const Iterator<OtherConst>& other) : base_(other.base()) {}

    reference operator*() const { return **base_; }
    pointer operator->() const { return base_->get(); }
    reference operator[](difference_type n) const { return *base_[n]; }
    Iterator& operator++() { ++base_; return *this; }
    Iterator operator++(int) { return Iterator(base_++); }
    Iterator& operator--() { --base_; return *this; }
    Iterator operator--(int) { return Iterator(base_--); }
    Iterator& operator+=(difference_type n) { base_ += n; return *this; }
    Iterator& operator-=(difference_type n) { base_ -= n; return *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return a.base_ - b.base_;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.base_ == b.base_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.base_ <=> b.base_; }

    Base base() const { return base_; }

   private:
    Base base_{};
  };

  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  CopyOnWriteList() = default;
  CopyOnWriteList(std::initializer_list<T> items) { assign(items); }
  // A plain vector converts, as the list it is.
  CopyOnWriteList(std::vector<T> items) { assign(std::move(items)); }
  CopyOnWriteList(const CopyOnWriteList& other) : slots_(other.shared()) {}
  CopyOnWriteList(CopyOnWriteList&& other) noexcept
      : slots_(std::move(other.slots_)), lent_(std::exchange(other.lent_, false)) {}
  CopyOnWriteList& operator=(const CopyOnWriteList& other) {
    if (this != &other) {
      slots_ = other.shared();
      lent_ = false;
    }
    return *this;
  }
  CopyOnWriteList& operator=(CopyOnWriteList&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      lent_ = std::exchange(other.lent_, false);
    }
    return *this;
  }
  CopyOnWriteList& operator=(std::initializer_list<T> items) {
    assign(items);
    return *this;
  }
  ~CopyOnWriteList() = default;

  std::size_t size() const { return slots_ ? slots_->size() : 0; }
  bool empty() const { return size() == 0; }

  const T& operator[](std::size_t index) const { return *(*slots_)[index]; }
  const T& front() const { return *slots_->front(); }
  const T& back() const { return *slots_->back(); }
  T& operator[](std::size_t index) {
    lent_ = true;
    return ownElement(index);
  }

  // An empty list may have no storage: value-initialized iterators compare equal.
  const_iterator begin() const {
    return slots_ ? const_iterator(slots_->cbegin()) : const_iterator();
  }
  const_iterator end() const { return slots_ ? const_iterator(slots_->cend()) : const_iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() {
    lendAll();
    return slots_ ? iterator(slots_->begin()) : iterator();
  }
  iterator end() {
    lendAll();
    return slots_ ? iterator(slots_->end()) : iterator();
  }

  // Changes the element at `index` in place; no reference to it outlives the call.
  template <class Change>
  void update(std::size_t index, Change&& change) {
    std::forward<Change>(change)(ownElement(index));
  }

  void push_back(T item) { ownSlots().push_back(std::make_shared<T>(std::move(item))); }

  // Removes the element at `index`; the others keep their order.
  void eraseAt(std::size_t index) {
    Slots& slots = ownSlots();
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // Removes every element for which the test holds; the others keep their order.
  template <class Test>
  void eraseIf(Test&& test) {
    const auto& self = std::as_const(*this);
    // Nothing to remove leaves the storage shared.
    if (!std::any_of(self.begin(), self.end(), test)) return;
    std::erase_if(ownSlots(), [&](const Slot& slot) { return test(std::as_const(*slot)); });
  }

  friend bool operator==(const CopyOnWriteList& a, const CopyOnWriteList& b) {
    if (a.slots_ == b.slots_) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Slot& x = (*a.slots_)[i];
      const Slot& y = (*b.slots_)[i];
      if (x != y && !(*x == *y)) return false;
    }
    return true;
  }

 private:
  template <class Pointer>
  static bool unique(const Pointer& pointer) {
    if (pointer.use_count() != 1) return false;
    // Pairs with the release of the last other owner, whose reads must precede our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  void assign(std::initializer_list<T> items) { assign(std::vector<T>(items)); }
  void assign(std::vector<T> items) {
    auto slots = std::make_shared<Slots>();
    slots->reserve(items.size());
    for (T& item : items) slots->push_back(std::make_shared<T>(std::move(item)));
    slots_ = std::move(slots);
    lent_ = false;
  }

  // What a copy may hold: all of it, unless a lent reference could reach an element, in which
  // case the elements only this list holds are cloned.
  std::shared_ptr<Slots> shared() const {
    if (!lent_ || !slots_) return slots_;
    auto slots = std::make_shared<Slots>();
    slots->reserve(slots_->size());
    for (const Slot& slot : *slots_) {
      slots->push_back(unique(slot) ? std::make_shared<T>(*slot) : slot);
    }
    return slots;
  }

  Slots& ownSlots() {
    if (!slots_) {
      slots_ = std::make_shared<Slots>();
    } else if (!unique(slots_)) {
      slots_ = std::make_shared<Slots>(*slots_);
    }
    return *slots_;
  }

  T& ownElement(std::size_t index) {
    Slot& slot = ownSlots()[index];
    if (!unique(slot)) slot = std::make_shared<T>(*slot);
    return *slot;
  }

  void lendAll() {
    lent_ = true;
    if (!slots_) return;
    for (std::size_t i = 0; i < slots_->size(); ++i) ownElement(i);
  }

  std::shared_ptr<Slots> slots_;
  // A mutable reference into the elements may be held somewhere.
  bool lent_ = false;
};

}  // namespace lw
