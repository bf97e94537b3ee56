// An intrusive list whose elements know the link that points to them, so
// that any element unlinks itself in constant time.
#pragma once

namespace cxx {

template<typename T>
class H_list_item_t
{
public:
  H_list_item_t() = default;
  H_list_item_t(H_list_item_t const &) = delete;
  H_list_item_t &operator = (H_list_item_t const &) = delete;

  bool linked() const { return _pprev != nullptr; }
  T *next_item() const { return _next; }

  void unlink()
  {
    if (!_pprev)
      return;
    *_pprev = _next;
    if (_next)
      item(_next)->_pprev = _pprev;
    _next = nullptr;
    _pprev = nullptr;
  }

  // Links this element in at the link (a list head or an element's next).
  void link_at(T **link)
  {
    _next = *link;
    if (_next)
      item(_next)->_pprev = &_next;
    _pprev = link;
    *link = static_cast<T *>(this);
  }
  void link_behind(T *e) { link_at(&item(e)->_next); }

protected:
  ~H_list_item_t() { unlink(); }

private:
  // This list's links of an element that may be in more than one list.
  static H_list_item_t *item(T *e) { return e; }

  T *_next = nullptr;
  T **_pprev = nullptr;
};

template<typename T>
class H_list
{
public:
  T *front() const { return _head; }
  bool empty() const { return !_head; }
  void push_front(T *e) { static_cast<H_list_item_t<T> *>(e)->link_at(&_head); }

private:
  T *_head = nullptr;
};

}
