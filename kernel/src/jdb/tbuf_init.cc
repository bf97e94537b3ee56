// The trace buffer's set-up at kernel start: its size from the kernel
// command line, its pages at the fixed windows of the kernel's layout.

#include "kmem.h"
#include "koptions.h"
#include "mem_layout.h"
#include "panic.h"
#include "tbuf.h"

size_t Tbuf::alloc_memory(size_t bytes)
{
  // Nothing is mapped in this case; the short result makes init panic. The default 32768 entries
  // of 64 bytes are exactly the limit, so 65536 already end here.
  if (bytes > max_size())
    return max_size();

  Address const status = Mem_layout::Tbuf_status_page;
  if (!Kmem::map_kernel_page(status, true, 0))
    panic("jdb_tbuf: alloc status page at %p failed", reinterpret_cast<void *>(status));

  // Stops at the first page that fails and returns the bytes mapped so far. Even the smallest
  // ring, 64 entries of 64 bytes, fills a whole page.
  for (size_t done = 0; done < bytes; done += 0x1000)
    if (!Kmem::map_kernel_page(Mem_layout::Tbuf_buffer_area + done, false, 0))
      return done;
  return bytes;
}

void Tbuf::init()
{
  if (_initialised)
    return;
  _initialised = true;

  Unsigned32 wanted = Default_entries;
  if (Koptions::flag(Zv_kernel_options::F_tbuf_entries))
    wanted = Koptions::o()->tbuf_entries;

  Unsigned32 const entries = entries_for(wanted);
  size_t const bytes = size_t(entries) * sizeof(Tbuf_entry);
  size_t const got = alloc_memory(bytes);
  if (got < bytes)
    panic("Could not allocate trace buffer memory entries=%u: got %u/%u KiB.\n",
          unsigned(entries), unsigned(got >> 10), unsigned(bytes >> 10));

  // Must follow the mapping, because setup writes to the status page and to every entry.
  setup(reinterpret_cast<Tbuf_entry *>(Mem_layout::Tbuf_buffer_area), entries,
        reinterpret_cast<Tbuf_status *>(Mem_layout::Tbuf_status_page));
}
