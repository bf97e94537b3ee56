/*
 * Supplies the defaults of a console without a device, where writes count as taken and reads find
 * nothing, and the texts for console listings.
 */
#include "console.h"

void Console::state(Mword new_state) { _state = new_state; }

int Console::write(char const *, size_t len) { return len; }

int Console::getchar(bool) { return -1; }

int Console::char_avail() const { return -1; }

Mword Console::get_attributes() const { return 0; }

char const *Console::str_mode(Mword attributes)
{
  static char const *const modes[] = { "      ", "Output", "Input ", "InOut " };
  return modes[attributes & 3];
}

char const *Console::str_state(Mword state)
{
  static char const *const states[] =
    { "Disabled       ", "Output disabled", "Input disabled ", "Enabled        " };
  // Failed wins over the enable bits: 0x203 reads as failed, not as enabled.
  if (state & Failed)
    return "FAILED!        ";
  return states[state & 3];
}

char const *Console::str_attr(unsigned bit)
{
  static char const *const kinds[] = { "Direct", "Uart", "UX", "Push", "Gzip", "Buffer", "Kdb" };
  if (bit < 2 || bit > 8)
    return "???";
  // Kinds start at bit 2, so bit 3 (0x8) gives Uart.
  return kinds[bit - 2];
}
