// An output-only console that keeps the most recent console output in a
// ring of kernel memory, so that text that scrolled away can be read again
// from the debugger ("B"). It records nothing while the debugger runs.
#pragma once

#include "console.h"

class Console_buffer : public Console
{
public:
  constexpr Console_buffer() : Console(Inenabled | Outenabled) {}

  // Takes a ring of size bytes, rounded up to whole pages, once; 0 or no
  // memory leaves it without ring.
  void alloc(size_t size);
  // The ring's memory goes back.
  void free();

  int write(char const *text, size_t len) override;
  int getchar(bool = true) override { return -1; }
  Mword get_attributes() const override { return Buffer | Out; }

  void set_recording(bool on) { _recording = on; }
  bool has_ring() const { return _ring; }
  size_t size() const { return _size; }
  size_t fill() const { return _fill; }

  // The last lines (all for 0), paged when all are shown.
  void show(unsigned lines) const;
  // Every line that holds text, each match highlighted.
  void search(char const *text) const;

private:
  // The stored byte i, 0 the oldest.
  char at(size_t i) const
  {
    size_t const oldest = (_pos + _size - _fill) % _size;
    return _ring[(oldest + i) % _size];
  }
  void print(size_t from, size_t to) const;
  bool empty_message() const;

  bool _recording = false;
  char *_ring = nullptr;
  size_t _pos = 0;                    // next byte to write
  size_t _size = 0;
  size_t _fill = 0;
};
