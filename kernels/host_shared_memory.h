// Block-shared memory as the host build of a kernel sees it: views that behave like the
// arrays and pointers of `__shared__` memory but report every load and store to the
// executor first (qm_host::shared_access), which is how the executor finds threads of a
// block that share a word with no barrier between them. The device build never includes
// this file: there QM_SHARED and QM_DYNAMIC_SHARED are plain `__shared__` memory.
//
//   SharedArray<T, N>   what QM_SHARED(T, name, N) declares (sizeof is that of T[N])
//   SharedPtr<T>        what QM_DYNAMIC_SHARED(T, name) declares, and what a shared array
//                       decays to; qm_shared_ptr<T> in kernel code
//   SharedRef<T>        one element: reading converts it to T, assigning stores
//
// There is deliberately no conversion to a plain T*: a pointer into shared memory that
// lost its view would make its accesses invisible. Kernels that need a pointer of another
// element type write qm_shared_cast<T>(p) (kernel_support.h), not reinterpret_cast.
//
// Every view also carries the extent of the array it came from (the QM_SHARED array, or
// the whole dynamic shared memory), through pointer arithmetic and casts, and checks each
// access against it: running off one shared array into the next is a fault, as
// compute-sanitizer's memcheck finds it, even though the next array's bytes are shared
// memory too.
#pragma once

#if defined(__CUDA_ARCH__)
#error "host_shared_memory.h is for the host build of kernels/ only"
#endif

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host_execution.h"

namespace qm_host {

template <class T>
class SharedPtr;

template <class I>
using EnableIfIndex = std::enable_if_t<std::is_integral_v<I>, int>;

// The bytes of the array a view came from, [first, end).
struct SharedExtent {
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
};

// Reports an access of `bytes` at `address` when it is not inside `extent`; the executor
// fails the launch (shared_out_of_bounds, host_execution.h).
inline void check_shared_extent(const void* address, std::size_t bytes, SharedAccess kind, SharedExtent extent) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  if (__builtin_expect(at < extent.first || at + bytes > extent.end || at + bytes < at, 0)) {
    shared_out_of_bounds(address, bytes, kind, extent.first, extent.end);
  }
}

template <class T>
class SharedRef {
 public:
  using value_type = std::remove_cv_t<T>;

  SharedRef(T* p, SharedExtent extent) : p_(p), extent_(extent) {}
  SharedRef(const SharedRef&) = default;

  operator value_type() const {
    check_shared_extent(p_, sizeof(T), SharedAccess::read, extent_);
    shared_access(p_, sizeof(T), SharedAccess::read);
    return *p_;
  }

  // Assignment stores a value, as assigning through a T& does; it never rebinds the view.
  SharedRef& operator=(const value_type& v) {
    static_assert(!std::is_const_v<T>, "assignment to a const shared element");
    check_shared_extent(p_, sizeof(T), SharedAccess::write, extent_);
    shared_access(p_, sizeof(T), SharedAccess::write);
    *p_ = v;
    return *this;
  }
  SharedRef& operator=(const SharedRef& other) { return *this = static_cast<value_type>(other); }

  // Compound assignment is a load and a store by the same thread, as it is on a GPU.
#define QM_SHARED_COMPOUND(op)                  \
  template <class V>                            \
  SharedRef& operator op(const V& v) {          \
    value_type x = static_cast<value_type>(*this); \
    x op v;                                     \
    return *this = x;                           \
  }
  QM_SHARED_COMPOUND(+=)
  QM_SHARED_COMPOUND(-=)
  QM_SHARED_COMPOUND(*=)
  QM_SHARED_COMPOUND(/=)
  QM_SHARED_COMPOUND(%=)
  QM_SHARED_COMPOUND(&=)
  QM_SHARED_COMPOUND(|=)
  QM_SHARED_COMPOUND(^=)
  QM_SHARED_COMPOUND(<<=)
  QM_SHARED_COMPOUND(>>=)
#undef QM_SHARED_COMPOUND

  SharedRef& operator++() { return *this += 1; }
  SharedRef& operator--() { return *this -= 1; }
  value_type operator++(int) {
    const value_type old = *this;
    *this = static_cast<value_type>(old + 1);
    return old;
  }
  value_type operator--(int) {
    const value_type old = *this;
    *this = static_cast<value_type>(old - 1);
    return old;
  }

  SharedPtr<T> operator&() const { return SharedPtr<T>(p_, extent_); }

 private:
  T* p_;
  SharedExtent extent_;
};

template <class T>
class SharedPtr {
 public:
  SharedPtr() = default;
  SharedPtr(T* p, SharedExtent extent) : p_(p), extent_(extent) {}
  // double* to const double*, as for plain pointers.
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  SharedPtr(const SharedPtr<U>& other) : p_(other.raw()), extent_(other.extent()) {}

  SharedRef<T> operator*() const { return SharedRef<T>(p_, extent_); }
  template <class I, EnableIfIndex<I> = 0>
  SharedRef<T> operator[](I i) const { return SharedRef<T>(p_ + i, extent_); }

  template <class I, EnableIfIndex<I> = 0>
  SharedPtr operator+(I i) const { return SharedPtr(p_ + i, extent_); }
  template <class I, EnableIfIndex<I> = 0>
  friend SharedPtr operator+(I i, SharedPtr p) { return SharedPtr(i + p.p_, p.extent_); }
  template <class I, EnableIfIndex<I> = 0>
  SharedPtr operator-(I i) const { return SharedPtr(p_ - i, extent_); }
  std::ptrdiff_t operator-(SharedPtr other) const { return p_ - other.p_; }
  template <class I, EnableIfIndex<I> = 0>
  SharedPtr& operator+=(I i) { p_ += i; return *this; }
  template <class I, EnableIfIndex<I> = 0>
  SharedPtr& operator-=(I i) { p_ -= i; return *this; }
  SharedPtr& operator++() { ++p_; return *this; }
  SharedPtr& operator--() { --p_; return *this; }
  SharedPtr operator++(int) { return SharedPtr(p_++, extent_); }
  SharedPtr operator--(int) { return SharedPtr(p_--, extent_); }

  friend bool operator==(SharedPtr a, SharedPtr b) { return a.p_ == b.p_; }
  friend bool operator!=(SharedPtr a, SharedPtr b) { return a.p_ != b.p_; }
  friend bool operator<(SharedPtr a, SharedPtr b) { return a.p_ < b.p_; }
  friend bool operator<=(SharedPtr a, SharedPtr b) { return a.p_ <= b.p_; }
  friend bool operator>(SharedPtr a, SharedPtr b) { return a.p_ > b.p_; }
  friend bool operator>=(SharedPtr a, SharedPtr b) { return a.p_ >= b.p_; }

  // The address itself, for tests; accesses through it are not seen.
  T* raw() const { return p_; }
  SharedExtent extent() const { return extent_; }

  // The address of *p for an access the caller makes itself (the shared atomics of
  // kernel_support.h), checked and reported as a view's own access is.
  T* access(SharedAccess kind) const {
    check_shared_extent(p_, sizeof(T), kind, extent_);
    shared_access(p_, sizeof(T), kind);
    return p_;
  }

 private:
  T* p_ = nullptr;
  SharedExtent extent_;
};

// Never constructed: a view laid over the block's storage for one QM_SHARED array.
template <class T, std::size_t N>
class SharedArray {
 public:
  SharedArray() = delete;
  SharedArray(const SharedArray&) = delete;
  SharedArray& operator=(const SharedArray&) = delete;

  template <class I, EnableIfIndex<I> = 0>
  SharedRef<T> operator[](I i) { return SharedRef<T>(elements_ + i, extent()); }
  template <class I, EnableIfIndex<I> = 0>
  SharedRef<const T> operator[](I i) const { return SharedRef<const T>(elements_ + i, extent()); }

  // The decay of an array to a pointer to its first element.
  operator SharedPtr<T>() { return SharedPtr<T>(elements_, extent()); }
  operator SharedPtr<const T>() const { return SharedPtr<const T>(elements_, extent()); }
  template <class I, EnableIfIndex<I> = 0>
  SharedPtr<T> operator+(I i) { return SharedPtr<T>(elements_ + i, extent()); }

 private:
  SharedExtent extent() const {
    const auto first = reinterpret_cast<std::uintptr_t>(elements_);
    return SharedExtent{first, first + sizeof elements_};
  }

  T elements_[N];
};

template <class T, class U>
inline SharedPtr<T> shared_cast(SharedPtr<U> p) {
  return SharedPtr<T>(reinterpret_cast<T*>(p.raw()), p.extent());
}

// The launch's dynamic shared memory as QM_DYNAMIC_SHARED declares it.
template <class T>
inline SharedPtr<T> dynamic_shared_view() {
  auto* base = static_cast<T*>(dynamic_shared());
  const auto first = reinterpret_cast<std::uintptr_t>(base);
  return SharedPtr<T>(base, SharedExtent{first, first + dynamic_shared_bytes()});
}

}  // namespace qm_host
