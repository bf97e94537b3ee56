/*
 * Serves the requests that user programs send to the debugger object. invoke() separates sending
 * from receiving, and handle_request() checks the protocol and picks a group from the bits above
 * the low byte of the first message word. From there basic_op() prints or stops in the debugger,
 * object_op() resolves the object sent along and passes it to Jdb_kobject, and trace_op() works on
 * the trace buffer. They all work directly on the caller's UTCB and answer with a message tag,
 * whose label is 0 or a negated error code in most paths. init() has to run before object()
 * returns anything but null.
 */
#include "jdb_kernel_object.h"

#include <new>
#include <stdio.h>
#include <string.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>

#include "exec_trace.h"
#include "globals.h"
#include "jdb_hook.h"
#include "jdb_kobject.h"
#include "kobject_helper.h"
#include "obj_space.h"
#include "tbuf.h"
#include "task.h"
#include "tbuf_viewer.h"
#include "thread.h"

using Zv::Msg_tag;

namespace {

// Raw memory for the single object. Placement new builds it here, so no heap is needed, and no
// destructor is registered to run at exit.
alignas(Jdb_kernel_object) unsigned char storage[sizeof(Jdb_kernel_object)];
constinit Jdb_kernel_object *the_object = nullptr;

constinit Dyn_type_base const jdb_bases[] = {{&Kobject::Type, 0}};

// An operation word is the group shifted left by 8 plus the operation, so 0x203 is Op_trace_dump.
// The Op_trace_ numbers overlap the basic ones (1 is both Op_putchar and Op_trace_text), and only
// the group tells them apart.
enum : Mword
{
  Group_object = 1, Group_trace = 2, Group_reserved = 4,
  Op_enter = 0, Op_putchar = 1, Op_print = 2, Op_hex32 = 3, Op_hex20 = 4, Op_hex16 = 5,
  Op_hex12 = 6, Op_hex8 = 7, Op_dec = 8,
  Op_trace_text = 1, Op_trace_clear = 2, Op_trace_dump = 3, Op_trace_text_regs = 4,
  Op_trace_bindata = 5,
};

Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }

// The bytes from MR2 on: len, bounded by the words sent behind MR1.
char const *text(Zv::Utcb const *u) { return reinterpret_cast<char const *>(&u->values[2]); }
// Needs words >= 2: the subtraction is unsigned and would wrap to a huge room otherwise, so
// callers check first. With 3 words and a stated length of 100, room is (3 - 2) * 4 and the result
// is 4.
unsigned text_len(Zv::Utcb const *u, unsigned words)
{
  Mword const room = (words - 2) * 4;
  return u->values[1] < room ? u->values[1] : room;
}

unsigned long ul(Mword v) { return static_cast<unsigned long>(v); }

}

constinit Kobject_type const Jdb_kernel_object::Type{"Jdb", jdb_bases, 1, sizeof(Kobject)};

Jdb_kernel_object::Jdb_kernel_object()
{ Initial_kobjects::register_obj(this, Initial_kobjects::Jdb); }

Jdb_kernel_object::~Jdb_kernel_object()
{ printf("WARNING: tried to delete kernel debugger object.\n"); }

// Calling this again keeps the existing object.
void Jdb_kernel_object::init()
{
  if (!the_object)
    the_object = new (storage) Jdb_kernel_object();
}

Jdb_kernel_object *Jdb_kernel_object::object() { return the_object; }

void Jdb_kernel_object::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  if (!(flags & Kobject_helper::Send))
    {
      // With neither flag set, the call has no effect.
      if (flags & Kobject_helper::Receive)
        Kobject_helper::receive_phase(flags, f, rights);
      return;
    }
  // A send-only request gets no reply, unless it failed.
  Msg_tag const r = handle_request(Kobject_helper::tag(f), utcb, f);
  if ((flags & Kobject_helper::Receive) || r.has_error())
    Kobject_helper::set_tag(f, r);
}

Msg_tag Jdb_kernel_object::handle_request(Msg_tag tag, Zv::Utcb *utcb, Kernel_entry_frame const *f)
{
  // A message with neither words nor items carries no operation, so the UTCB is not read: the
  // label alone decides between stopping with "user" and an error.
  if (!tag.words() && !tag.items())
    {
      if (tag.label() != Protocol)
        return error(ZV_EBADPROTO);
      enter_debugger("user");
      return Msg_tag(0);
    }
  if (tag.label() != Protocol)
    return error(ZV_EBADPROTO);
  // Items are present here, but without a word there is no operation to read from values[0].
  if (!tag.words())
    return error(ZV_EMSGTOOSHORT);

  Mword const op = utcb->values[0];
  // Groups not named here fall through to the basic operations, which look at the low byte only:
  // 0x305 has group 3 and acts as Op_hex16, just like 0x005.
  switch (op >> 8)
    {
    case Group_trace:
      return trace_op(op & 0xff, tag.words(), utcb, f);
    case Group_reserved:
      return error(ZV_ENOSYS);
    case Group_object:
      return object_op(tag, utcb);
    default:
      return basic_op(op & 0xff, tag.words(), utcb);
    }
}

Msg_tag Jdb_kernel_object::basic_op(Mword op, unsigned words, Zv::Utcb *utcb)
{
  // Each basic operation uses the second word, as a value or as the length of a text, so one check
  // covers them all.
  if (words < 2)
    return error(ZV_EMSGTOOSHORT);
  Mword const v = utcb->values[1];
  switch (op)
    {
    case Op_enter:
      {
        unsigned const len = text_len(utcb, words);
        char const *t = text(utcb);
        // "*#" followed by more is a command string: "*#Jh30" of length 6 runs "Jh30" of length 4.
        // A bare "*#" has nothing to run and is shown as text.
        if (len > 2 && t[0] == '*' && t[1] == '#')
          run_debugger_commands(t + 2, len - 2);
        else
          enter_debugger_text(t, len);
        break;
      }
    case Op_putchar: printf("%c", int(v & 0xff)); break;
    // The text has no terminator, so the precision is what stops printf at the end of the message.
    case Op_print: printf("%.*s", int(text_len(utcb, words)), text(utcb)); break;
    case Op_hex32: printf("%08lx", ul(v)); break;
    // The mask keeps the output at the field's width, because printf widens a field rather than
    // cutting it: 0x12345678 prints as "45678".
    case Op_hex20: printf("%05lx", ul(v & 0xfffff)); break;
    case Op_hex16: printf("%04lx", ul(v & 0xffff)); break;
    case Op_hex12: printf("%03lx", ul(v & 0xfff)); break;
    case Op_hex8: printf("%02lx", ul(v & 0xff)); break;
    case Op_dec: printf("%lu", ul(v)); break;
    default: return error(ZV_ENOSYS);
    }
  return Msg_tag(0);
}

Msg_tag Jdb_kernel_object::object_op(Msg_tag tag, Zv::Utcb *utcb)
{
  // The handlers see only the operation.
  utcb->values[0] &= 0xff;
  // The operation word has already been reduced at this point, so the caller finds 5 in place of
  // 0x105 even when this error is returned.
  if (!tag.items())
    return error(ZV_EINVAL);

  unsigned const w = tag.words();
  // The item follows the message words: with w = 2 its control word is values[2] and its flexpage
  // values[3]. Both must lie inside the register array, and a control word of 0 means no item was
  // sent.
  if (w + 2 > Zv::Utcb::Max_words || !utcb->values[w])
    return error(ZV_EINVAL);
  Zv_fpage const fp(utcb->values[w + 1]);
  if (fp.type() != Zv_fpage::Obj)
    {
      // This case is reported as an IPC error, through the UTCB's error field and the tag's error
      // flag, and not as a negative label.
      utcb->error = Zv::Ipc_error::Snd_overflow;
      return Msg_tag(Msg_tag::Error);
    }

  Mword const index = fp.address() >> ZV_FPAGE_ADDR_SHIFT;
  // The index comes from the caller and must be bounded before it reaches the lookup.
  if (index >= Obj_space::Index_limit)
    return error(ZV_EINVAL);
  Mem_space *s = Thread::current_thread()->space();
  // Task::of() below treats the space as part of a task, so a missing space and the kernel's own
  // are turned away first.
  if (!s || s == Thread::kernel_space())
    return error(ZV_EINVAL);
  Kobject *o = Kobject::of(Task::of(s)->obj_space()->lookup(index).obj);
  if (!o)
    return error(ZV_EINVAL);

  // Handlers get the request's tag as the starting value and overwrite it. The boolean result can
  // be ignored, because a refused request also leaves an error in reply.
  Msg_tag reply = tag;
  Jdb_kobject::handle_request(o, &reply, utcb);
  return reply;
}

Msg_tag Jdb_kernel_object::trace_op(Mword op, unsigned words, Zv::Utcb *utcb,
                                    Kernel_entry_frame const *f)
{
  Mword const *mr = utcb->values;
  switch (op)
    {
    case Op_trace_text:
      if (words < 2)
        return error(ZV_EMSGTOOSHORT);
      Exec_trace::text(f->pc, text(utcb), text_len(utcb, words));
      break;
    case Op_trace_clear:
      Tbuf::clear();
      break;
    case Op_trace_dump:
      {
        // Of the mode that the debugger is in.
        char const *dump = Tbuf_viewer::dump_commands();
        run_debugger_commands(dump, unsigned(strlen(dump)));
        break;
      }
    case Op_trace_text_regs:
      {
        // Five words are the operation, three values and the text length; the text starts at the
        // sixth. As in text_len(), the check keeps the unsigned subtraction from wrapping: 10
        // words leave (10 - 5) * 4 = 20 bytes.
        if (words < 5)
          return error(ZV_EMSGTOOSHORT);
        Mword const room = (words - 5) * 4;
        Exec_trace::text_regs(f->pc, mr[1], mr[2], mr[3], reinterpret_cast<char const *>(&mr[5]),
                              mr[4] < room ? mr[4] : room);
        break;
      }
    case Op_trace_bindata:
      {
        if (words < 2)
          return error(ZV_EMSGTOOSHORT);
        unsigned const len = text_len(utcb, words);
        // At most 30 bytes are handed on: 12 words and a stated length of 100 give 40 from
        // text_len(), then 30 here.
        Exec_trace::bindata(f->pc, text(utcb), len < 30 ? len : 30);
        break;
      }
    default:
      return error(ZV_ENOSYS);
    }
  return Msg_tag(0);
}
