// Message transfer between a sender and a receiver that the IPC core
// brought together: untyped words, typed items through the map dispatch,
// the FPU state, the received tag and label, the reply capability; and
// the exception state of a thread in exception IPC.

#include <string.h>

#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cpu_lock.h"
#include "fpu.h"
#include "kassert.h"
#include "map_util.h"
#include "mem_space.h"
#include "task.h"
#include "thread.h"

using Zv::Ipc_error;
using Zv::Msg_tag;

namespace {

// Word layout of an exception message: 0 to 17 are the frame's words from pfa on, 18 the pc, 19
// the psr, 20 tpidruro and 21 fpexc, which makes 22 words. FPU instruction words may follow from
// 22 on.
enum : unsigned
{
  Reg_tag = 0,
  Reg_label = 4,
  Exc_words = 22,                      // the exception message's untyped words
  Mr_tpidruro = 20,
  Mr_fpexc = 21,
  Mr_user2 = 25,                       // of an error reply: the third user word
};

enum : Mword
{
  Buf_desc_fpu = 0x1000000,            // the receiver accepts FPU state
  Rights_s = 2,
};

// One of the receiver's three receive-buffer sequences, read when an
// item first needs it (most messages use one kind at most).
class Buf_walk
{
public:
  Buf_walk(Zv::Utcb const *u, unsigned first) : _u(u), _idx(first) {}

  // Reads the buffer at the current index once and keeps the result until next(), so continued
  // items see the same buffer. Once the sequence has ended, this stays false.
  bool valid()
  {
    if (_len == Unread)
      read();
    return _len;
  }
  // After valid():
  Mword item() const { return _item; }
  Zv_fpage window() const { return _window; }
  void next()
  {
    _idx += _len;
    _len = Unread;
  }

private:
  // Differs from length 0, which means that the buffer was read and none is there.
  enum : unsigned { Unread = ~0U };

  // Buffer registers end below the error word.
  void read()
  {
    // Set first, so that each early return below leaves the walk without a buffer.
    _len = 0;
    if (_idx >= Zv::Utcb::Max_buffers)
      return;
    Mword const w = _u->buffers[_idx];
    if (!w)
      return;
    // A single-capability buffer takes one register: the window is built from the word itself.
    // Other buffers take a second register holding the window, so both indices must be in range.
    if ((w & ZV_RCV_ITEM_SINGLE_CAP) == ZV_RCV_ITEM_SINGLE_CAP)
      {
        _item = w;
        _window = Zv_fpage::make(Zv_fpage::Obj, w & ZV_FPAGE_ADDR_MASK, 0, (w >> 4) & 0xf);
        _len = 1;
        return;
      }
    if (_idx + 1 >= Zv::Utcb::Max_buffers)
      return;
    _item = w;
    _window = Zv_fpage(_u->buffers[_idx + 1]);
    _len = 2;
  }

  Zv::Utcb const *_u;
  unsigned _idx;
  unsigned _len = Unread;
  Mword _item = 0;
  Zv_fpage _window;
};

}

// Picks one of three ways: the sender's exception state goes out, a reply's state goes into a
// receiver in exception IPC, or an ordinary message is copied. On failure the receiver still gets
// tag and label, with the error flag set, but no reply capability. That capability is this
// thread's pointer with the rights in its two low bits, so threads must be aligned to at least 4
// bytes.
bool Thread::transfer_msg(Msg_tag tag, Thread *receiver, Mword rights, bool open_wait)
{
  assert(!this->_utcb_handler || !receiver->_utcb_handler);
  Zv::Utcb *const ru = receiver->access_utcb();
  Zv::Utcb *const su = access_utcb();
  bool ok = true;

  if (_utcb_handler)
    exc_state_out(receiver, rights);
  else if (receiver->_utcb_handler)
    {
      // A shorter reply leaves the receiver's state untouched and still counts as success.
      if (tag.words() >= Exc_words)
        ok = exc_state_in(tag, receiver, rights);
    }
  else
    {
      assert(cpu_lock.test());
      // Most messages are a few words: a loop beats the call to memcpy.
      unsigned const words = tag.words();
      if (words <= 4)
        for (unsigned i = 0; i < words; ++i)
          ru->values[i] = su->values[i];
      else
        memcpy(ru->values, su->values, words * sizeof(Mword));
      if (tag.items())
        ok = transfer_items(tag, su->values, receiver, ru, rights);
      if (ok && (tag.raw() & Msg_tag::Transfer_fpu) && (ru->buf_desc & Buf_desc_fpu)
          && (rights & Rights_s))
        transfer_fpu(receiver);
    }

  // Read after the transfer, as mapping items opens the cpu lock; null means there are no
  // registers to fill.
  Kernel_entry_frame *rr = receiver->_rcv_regs;
  if (!ok)
    {
      if (rr)
        {
          rr->r[Reg_tag] = tag.raw() | Msg_tag::Error;
          rr->r[Reg_label] = _sender_label;
        }
      return false;
    }
  if (rr)
    {
      // The sender may have set the error flag in its own tag, so it is cleared to keep a success
      // from looking like a failure.
      rr->r[Reg_tag] = tag.raw() & ~Mword(Msg_tag::Error);
      rr->r[Reg_label] = _sender_label;
    }

  // A caller waits for the answer: the receiver gets the reply capability.
  if (open_wait && _rcv_partner == static_cast<Sender *>(receiver))
    __atomic_store_n(&receiver->_reply_partner, reinterpret_cast<Mword>(this) | (rights & 3),
                     __ATOMIC_RELEASE);
  return true;
}

// Handles the typed items, two words each, behind the untyped ones: with 3 untyped words, item 1
// is at words 5 and 6. Each exit from the loop leads to the common end, which reports an overflow,
// drains the reap list and drops the space reference. Items mapped before a failure are not undone
// here.
bool Thread::transfer_items(Msg_tag tag, Mword const *mr, Thread *receiver, Zv::Utcb *ru,
                            Mword rights)
{
  Mem_space *const rs = receiver->space();
  // Keeps the receiver's space alive while the cpu lock is open during mapping.
  if (rs)
    rs->inc_ref();

  Mword const bd = ru->buf_desc;
  // Three 5-bit start indices: 0x2080 gives sequences starting at registers 0, 4 and 8.
  Buf_walk walks[3] = {Buf_walk(ru, bd & 0x1f), Buf_walk(ru, (bd >> 5) & 0x1f),
                       Buf_walk(ru, (bd >> 10) & 0x1f)};
  Zv::Utcb *const su = access_utcb();
  Reap_list reap;
  bool ok = true;
  bool overflow = false;

  for (unsigned i = 0; i < tag.items(); ++i)
    {
      unsigned const w = tag.words() + 2 * i;
      if (w + 1 >= Zv::Utcb::Max_words)
        {
          overflow = true;
          break;
        }
      Mword const ctl = mr[w];
      Zv_fpage fp(mr[w + 1]);
      // An empty item uses up no receive buffer.
      if (!ctl)
        {
          ru->values[w] = 0;
          continue;
        }
      if (!(ctl & ZV_ITEM_MAP) || fp.type() == Zv_fpage::Special)
        {
          overflow = true;
          break;
        }
      // Special pages were turned away above, so the type minus one selects the sequence.
      Buf_walk &walk = walks[fp.type() - 1];
      if (!walk.valid() || !(walk.item() & ZV_ITEM_MAP))
        {
          overflow = true;
          break;
        }

      // The receiver learns the control bits, size and type, but not the sender's address; the low
      // bits are added below according to how the item was delivered.
      ru->values[w] = (ctl & (ZV_FPAGE_CONTROL_MASK | ZV_ITEM_CONT | ZV_ITEM_MAP))
                      | (fp.raw() & (ZV_FPAGE_SIZE_MASK | ZV_FPAGE_TYPE_MASK));
      // A sender whose capability lacks this right cannot pass it on with an object.
      if (fp.type() == Zv_fpage::Obj && !(rights & Rights_s))
        fp = Zv_fpage(fp.raw() & ~Mword(ZV_CAP_FPAGE_S));

      if (!local_id_item(walk.item(), fp.raw(), &ru->values[w], receiver))
        {
          Task *const from = Task::of(space());
          // Holds off the end of the sending task while the cpu lock is open; an invalid lock
          // means the task is already going, and the item counts as overflow.
          Switch_lock &l = from->existence_lock();
          Switch_lock::Status const ls = l.lock();
          if (ls == Switch_lock::Invalid)
            {
              overflow = true;
              break;
            }
          cpu_lock.clear();
          Mword const r = Map_util::fpage_map(from, fp, Task::of(rs), walk.window(), ctl, &reap);
          cpu_lock.lock();
          if (r & Map_util::Nothing_mapped)
            ru->values[w] |= 2;
          // Only a lock taken by this call is released, not one that was held before.
          if (ls == Switch_lock::Locked)
            l.unlock();
          // The low byte is the error code; the receiver's copy is marked as belonging to the
          // receive phase.
          if (r & 0xff)
            {
              su->error = r & 0xff;
              ru->error = (r & 0xff) | Ipc_error::Receive_phase;
              ok = false;
              break;
            }
        }

      // A continued item leaves the buffer in place for the item after it.
      if (!(ctl & ZV_ITEM_CONT))
        walk.next();
    }

  if (overflow)
    {
      su->error = Ipc_error::Snd_overflow;
      ru->error = Ipc_error::Rcv_overflow;
      ok = false;
    }

  if (!reap.empty())
    reap.drain();
  // Ours may have become the last reference while the lock was open.
  if (rs && rs->dec_ref() == 0)
    delete rs;
  return ok;
}

// Delivers an item without mapping if the receive item asks for it with bit 4. Within one space
// the page itself is handed over (bits 6); otherwise an object local to the receiver's space is
// named by its id (bit 4). False sends the caller on to the normal mapping.
bool Thread::local_id_item(Mword rcv_item, Mword fpage, Mword *received, Thread *receiver)
{
  if (!(rcv_item & 4))
    return false;
  if (space() == receiver->space())
    {
      received[0] |= 6;
      received[1] = fpage;
      return true;
    }

  Obj_space::Cap const c = Task::of(space())->obj_space()->lookup(fpage >> ZV_FPAGE_ADDR_SHIFT);
  if (!c.obj || !c.obj->is_local_to(receiver->space()))
    return false;
  received[0] |= 4;
  // The low two bits keep only rights present both in the page and in the sender's capability: 3
  // and 1 give 1.
  received[1] = (fpage & c.rights & 3) | c.obj->id_word();
  return true;
}

// Moves the sender's saved state to the receiver by pointer, leaving the sender with none. The
// receiver's old state is released without saving before it is freed, so the FPU no longer refers
// to it.
void Thread::transfer_fpu(Thread *receiver)
{
  assert(current() == this || current() == receiver);
  Fpu &fpu = Fpu::fpu.cpu(current_cpu());
  if (receiver->_fpu_state)
    {
      fpu.release(receiver, false);
      Fpu::free_state(receiver->_fpu_state);
      receiver->_fpu_state = nullptr;
    }
  // The receiver loads the registers on its first FPU access.
  fpu.release(this, true);
  receiver->_fpu_state = _fpu_state;
  _fpu_state = nullptr;
}

// ---------------------------------------------------------- exception state

void Thread::exc_state_out(Thread *receiver, Mword rights)
{
  Kernel_entry_frame const *h = _utcb_handler;
  Zv::Utcb *const ru = receiver->access_utcb();
  // Copied as consecutive words, so the frame's field order from pfa on is part of the message
  // format.
  Mword const *words = &h->pfa;

  ru->values[Mr_tpidruro] = tpidruro();
  for (unsigned i = 0; i < 18; ++i)
    ru->values[i] = words[i];
  // With a continuation set, the thread's own pc and psr are kept there and not in the frame.
  if (_exc_cont.ip != No_ip)
    {
      ru->values[18] = _exc_cont.ip;
      ru->values[19] = _exc_cont.psr;
    }
  else
    {
      ru->values[18] = h->pc;
      ru->values[19] = h->psr;
    }

  if ((ru->buf_desc & Buf_desc_fpu) && (rights & Rights_s))
    {
      // Has to precede transfer_fpu, which takes away the state that it reads.
      if (is_vfp_trap(h->error))
        store_fpu_exc_regs(ru);
      transfer_fpu(receiver);
    }
}

void Thread::store_fpu_exc_regs(Zv::Utcb *u)
{
  // The live registers go to the save area first.
  Fpu::fpu.cpu(current_cpu()).release(this, true);
  Fpu_state const *s = _fpu_state;
  Mword const fpexc = s ? s->fpexc : 0;
  u->values[Mr_fpexc] = fpexc;
  // The words after fpexc are written only when its flags announce them: word 22 with the first
  // flag, word 23 only if the second is set too.
  if (s && (fpexc & Fpu::Fpexc_ex))
    {
      u->values[Mr_fpexc + 1] = s->fpinst;
      if (fpexc & Fpu::Fpexc_fp2v)
        u->values[Mr_fpexc + 2] = s->fpinst2;
    }
}

// Writes a reply's state into the receiver's frame. The caller has checked that the message has at
// least 22 words, so words up to tpidruro belong to it.
bool Thread::exc_state_in(Msg_tag tag, Thread *receiver, Mword rights)
{
  Kernel_entry_frame *h = receiver->_utcb_handler;
  Zv::Utcb *const su = access_utcb();
  Mword const *mr = su->values;
  Mword *words = &h->pfa;

  if (receiver->_exc_cont.ip == No_ip)
    {
      for (unsigned i = 0; i < 17; ++i)
        words[i] = mr[i];
      h->pc = mr[18];
      h->psr = checked_psr(mr[19]);
    }
  else
    {
      for (unsigned i = 0; i < 18; ++i)
        words[i] = mr[i];
      // The frame's own pc stays as it is; the new address and the checked status replace those in
      // the continuation.
      receiver->_exc_cont.ip = mr[18];
      receiver->_exc_cont.psr = checked_psr(mr[19]);
    }

  if ((tag.raw() & Msg_tag::Transfer_fpu) && (rights & Rights_s))
    transfer_fpu(receiver);
  if ((tag.raw() & Msg_tag::Error) && (rights & Rights_s))
    receiver->access_utcb()->user[2] = mr[Mr_user2];

  receiver->set_user_tp(receiver->tpidrurw(), mr[Mr_tpidruro]);
  // For the running thread the saved value is not enough; the register itself must change now.
  if (receiver == current())
    write_tpidruro(mr[Mr_tpidruro]);

  // Items come last, so the new state is already in place even when one of them fails.
  if (tag.items())
    return transfer_items(tag, mr, receiver, receiver->access_utcb(), rights);
  return true;
}
