// Global memory that blocks of one launch use to talk to each other (a reduction's
// partials, the kNN splits' lists), as the host build of a kernel sees it: a view that
// hands every load and store to the executor (qm_host::cross_block_load / _store), so that
// the executor can model what a GPU's memory system may do with them: a store reaches the
// other blocks only after the writer's __threadfence() (or when the launch ends), and a
// load that is not volatile may be served from its multiprocessor's L1 cache, which other
// multiprocessors' stores do not update. The device build never includes this file: there
// QM_CROSS_BLOCK gives a plain pointer, so the PTX is what it would be without the view.
//
//   CrossBlockPtr<T>   what qm_cross_block(p) gives for a T* p; qm_cross_block_ptr<T> in
//                      kernel code. `T` may be volatile-qualified: the view then makes
//                      volatile loads, as a `volatile T*` does on the device.
//   CrossBlockRef<T>   one element: reading converts it to T, assigning stores.
#pragma once

#if defined(__CUDA_ARCH__)
#error "host_cross_block.h is for the host build of kernels/ only"
#endif

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "host_execution.h"

namespace qm_host {

template <class T>
class CrossBlockPtr;

template <class T>
class CrossBlockRef {
 public:
  using value_type = std::remove_cv_t<T>;

  explicit CrossBlockRef(T* p) : p_(p) {}
  CrossBlockRef(const CrossBlockRef&) = default;

  operator value_type() const {
    value_type v;
    cross_block_load(const_cast<const void*>(static_cast<const volatile void*>(p_)), &v, sizeof(T),
                     std::is_volatile_v<T>);
    return v;
  }
  CrossBlockRef& operator=(const value_type& v) {
    static_assert(!std::is_const_v<T>, "assignment to a const element");
    cross_block_store(const_cast<void*>(static_cast<const volatile void*>(p_)), &v, sizeof(T));
    return *this;
  }
  CrossBlockRef& operator=(const CrossBlockRef& other) { return *this = static_cast<value_type>(other); }

#define QM_CROSS_BLOCK_COMPOUND(op)                  \
  template <class V>                                 \
  CrossBlockRef& operator op(const V& v) {           \
    value_type x = static_cast<value_type>(*this);   \
    x op v;                                          \
    return *this = x;                                \
  }
  QM_CROSS_BLOCK_COMPOUND(+=)
  QM_CROSS_BLOCK_COMPOUND(-=)
  QM_CROSS_BLOCK_COMPOUND(*=)
  QM_CROSS_BLOCK_COMPOUND(|=)
  QM_CROSS_BLOCK_COMPOUND(&=)
#undef QM_CROSS_BLOCK_COMPOUND

  CrossBlockPtr<T> operator&() const { return CrossBlockPtr<T>(p_); }

 private:
  T* p_;
};

template <class T>
class CrossBlockPtr {
 public:
  CrossBlockPtr() = default;
  explicit CrossBlockPtr(T* p) : p_(p) {}
  // double to const double, or to const volatile double, as for plain pointers.
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  CrossBlockPtr(const CrossBlockPtr<U>& other) : p_(other.raw()) {}

  CrossBlockRef<T> operator*() const { return CrossBlockRef<T>(p_); }
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  CrossBlockRef<T> operator[](I i) const { return CrossBlockRef<T>(p_ + i); }

  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  CrossBlockPtr operator+(I i) const { return CrossBlockPtr(p_ + i); }
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  friend CrossBlockPtr operator+(I i, CrossBlockPtr p) { return CrossBlockPtr(i + p.p_); }
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  CrossBlockPtr operator-(I i) const { return CrossBlockPtr(p_ - i); }
  std::ptrdiff_t operator-(CrossBlockPtr other) const { return p_ - other.p_; }

  friend bool operator==(CrossBlockPtr a, CrossBlockPtr b) { return a.p_ == b.p_; }
  friend bool operator!=(CrossBlockPtr a, CrossBlockPtr b) { return a.p_ != b.p_; }

  // The address itself; accesses through it are not seen.
  T* raw() const { return p_; }

 private:
  T* p_ = nullptr;
};

template <class T>
inline CrossBlockPtr<T> cross_block(T* p) {
  return CrossBlockPtr<T>(p);
}

}  // namespace qm_host
