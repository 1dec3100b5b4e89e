// The calling thread's client id as its log lines show it: a thread-local copy that the thread
// table (threads.h) keeps current for the thread that owns it, so that a log line finds the id
// without any lock. No lock: each thread reads and writes only its own copy; the epoch that
// voids every copy at once is an atomic.
#pragma once

// The id the calling thread's log lines carry: the last one the table kept for it, or 0 when it
// kept none, the thread has no entry, or the table was emptied since (thread_clientids_forget).
unsigned thread_log_clientid();
// Whether the calling thread's copy is current, belongs to an entry, and is `id`.
bool thread_clientid_kept(unsigned id);
// The thread table keeps the calling thread's copy: `has_entry` false means the thread has no
// entry (its lines carry 0). Called with threadlistlock held.
void thread_clientid_keep(bool has_entry, unsigned id);
// Voids every thread's copy: the table was emptied. Called with threadlistlock held.
void thread_clientids_forget();
