/*
 * Keeps the Socket's observer list. CallBackAdd appends a record tagged with the next id from
 * next_callback_id, and the other members look that record up by its id. CallBackEvent walks the
 * list in order of registration and stops at the first observer of the event that returns -1.
 */
#include "core/mem.h"
#include "net/socket.h"

// The Socket's observer list (net/socket_events.h says what observers are told); its members
// live here so that socket.cc reads as the byte stream alone.

int Socket::CallBackAdd(SocketObserverFn fn, void* arg, int mask) {
  SocketCallBack cb;
  cb.fn = fn;
  // Ids rise by one with each add, so after id 3 is removed the next add still gets a new number
  // rather than 3 again.
  cb.id = next_callback_id++;
  cb.mask = mask;
  cb.arg = arg;
  callbacks.push_back(cb);
  return cb.id;
}

SocketCallBack& Socket::FindCallBack(int id, const char* operation) {
  for (SocketCallBack& cb : callbacks)
    if (cb.id == id) return cb;
  fatal_assertion("src/socket", __LINE__, operation, "no observer with id %d", id);
}

void Socket::CallBackRemove(int id) {
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
    if (it->id == id) {
      callbacks.erase(it);
      return;
    }
  }
  fatal_assertion("src/socket", __LINE__, "CallBackRemove", "no observer with id %d", id);
}

void Socket::CallBackMaskSet(int id, int mask) {
  FindCallBack(id, "CallBackMaskSet").mask = mask;
}

int Socket::CallBackMaskGet(int id) {
  return FindCallBack(id, "CallBackMaskGet").mask;
}

int Socket::CallBackEvent(int event, unsigned len, const char* buf) {
  for (const SocketCallBack& cb : callbacks)
    if ((cb.mask & event) && cb.fn(cb.arg, len, buf) == -1) return -1;
  return 0;
}
