/*
 * Merges the registered consoles into one device by polling them for input in table order and
 * fanning output out to them. State bits decide whether a console takes part; attributes select it
 * for change_state and find_console. In getchar, input first meets input_blocked, which may
 * swallow it, and then _pending, the single key that poll_input took ahead of a reader. Table
 * positions also serve as input priority and as the index of saved states.
 */
#include "mux_console.h"

#include "kernel_console.h"
#include "kip.h"
#include "proc.h"

int Mux_console::write(char const *text, size_t len)
{
  for (unsigned i = 0; i < _count; ++i)
    if (_cons[i]->state() & Outenabled)
      _cons[i]->write(text, len);
  return len;
}

int Mux_console::getchar(bool blocking)
{
  // This comes first because it also drains the devices while a block is on; a key already held in
  // _pending stays there until the block ends.
  if (input_blocked())
    return -1;

  if (_pending != -1)
    {
      int c = _pending;
      _pending = -1;
      return c;
    }

  for (;;)
    {
      bool any = false;
      for (unsigned i = 0; i < _count; ++i)
        {
          if (!(_cons[i]->state() & Inenabled))
            continue;
          any = true;
          int c = _cons[i]->getchar(false);
          if (c != -1)
            return c;
        }
      // The flag is worked out anew each round, so once no console has input enabled even a
      // blocking read returns instead of spinning for ever.
      if (!blocking || !any)
        return -1;
      Proc::pause();
    }
}

int Mux_console::char_avail() const
{
  // A 1 wins at once and a 0 beats -1: answers of 0 and -1 give 0, and -1 remains when no enabled
  // console can tell.
  int r = -1;
  for (unsigned i = 0; i < _count; ++i)
    {
      if (!(_cons[i]->state() & Inenabled))
        continue;
      int a = _cons[i]->char_avail();
      if (a == 1)
        return 1;
      if (a == 0)
        r = 0;
    }
  return r;
}

Mword Mux_console::get_attributes() const
{
  Mword a = 0;
  for (unsigned i = 0; i < _count; ++i)
    a |= _cons[i]->get_attributes();
  return a;
}

bool Mux_console::register_console(Console *c, unsigned pos)
{
  if (c->failed() || _count >= Max_consoles || pos >= Max_consoles)
    return false;
  if (pos > _count)
    pos = _count;
  // Moves from the top down, so that no pointer is overwritten before it has been copied.
  for (unsigned i = _count; i > pos; --i)
    _cons[i] = _cons[i - 1];
  _cons[pos] = c;
  ++_count;
  return true;
}

void Mux_console::block_input_for(Unsigned64 us)
{ _block_until = Kip::k()->clock_us() + us; }

bool Mux_console::input_blocked()
{
  if (!_block_until)
    return false;
  if (_block_until != ~0ULL && Kip::k()->clock_us() > _block_until)
    {
      _block_until = 0;
      return false;
    }

  static char const word[] = "input";
  // Consoles with disabled input are read too, and _input_match outlives the call, so the word may
  // arrive in pieces.
  for (unsigned i = 0; i < _count; ++i)
    for (int c; (c = _cons[i]->getchar(false)) != -1;)
      {
        // A mismatch starts the word over; that character is not compared
        // again.
        if (c != word[_input_match])
          {
            _input_match = 0;
            continue;
          }
        // sizeof counts the terminating zero, so the fifth letter completes the match; keys typed
        // after it stay in their devices.
        if (++_input_match < sizeof(word) - 1)
          continue;
        _input_match = 0;
        _block_until = 0;
        Libc_backend::locked_printf("\nJDB: Input activated.\n");
        return false;
      }
  return true;
}

void Mux_console::poll_input()
{
  // Further keys wait in their devices: taking them would lose them.
  if (_pending != -1)
    return;
  for (unsigned i = 0; i < _count; ++i)
    {
      Console *c = _cons[i];
      if (!(c->state() & Inenabled) || c->char_avail() != 1)
        continue;
      if (int ch = c->getchar(false); ch != -1)
        {
          _pending = ch;
          return;
        }
    }
}

void Mux_console::change_state(Mword match, Mword exclude, Mword and_mask, Mword or_mask)
{
  for (unsigned i = 0; i < _count; ++i)
    {
      Console *c = _cons[i];
      Mword a = c->get_attributes();
      if ((match && !(a & match)) || (exclude && (a & exclude)))
        continue;
      c->state((c->state() & and_mask) | or_mask);
    }
}

Console *Mux_console::find_console(Mword kind) const
{
  for (unsigned i = 0; i < _count; ++i)
    if (_cons[i]->get_attributes() & kind)
      return _cons[i];
  return nullptr;
}

void Mux_console::start_exclusive(Mword kind)
{
  change_state(kind, 0, ~0UL, Inenabled | Outenabled);
  change_state(0, kind, ~(Inenabled | Outenabled), 0);
}

void Mux_console::end_exclusive(Mword kind)
{
  // States from before start_exclusive are not brought back: consoles outside kind end up enabled,
  // those of kind disabled.
  change_state(0, 0, ~(Inenabled | Outenabled), 0);
  change_state(0, kind, ~0UL, Inenabled | Outenabled);
}

void Mux_console::save_states(Mword *states) const
{
  for (unsigned i = 0; i < _count; ++i)
    states[i] = _cons[i]->state();
}

void Mux_console::restore_states(Mword const *states)
{
  // States are matched by position, so the table must not change between saving and restoring.
  for (unsigned i = 0; i < _count; ++i)
    _cons[i]->state(states[i]);
}

void Mux_console::list_consoles() const
{
  Output_lock::Guard g;
  for (unsigned i = 0; i < _count; ++i)
    {
      Mword a = _cons[i]->get_attributes();
      Libc_backend::locked_printf("  %08lx  %s  (%s)  ", static_cast<unsigned long>(a),
                                  str_mode(a), str_state(_cons[i]->state()));
      for (unsigned bit = 2; bit < 16; ++bit)
        if (a & (1UL << bit))
          Libc_backend::locked_printf("%s ", str_attr(bit));
      Libc_backend::locked_write("\n", 1);
    }
}

bool Mux_console::input_possible() const
{
  for (unsigned i = 0; i < _count; ++i)
    if ((_cons[i]->state() & Inenabled) && _cons[i]->char_avail() != -1)
      return true;
  return false;
}
