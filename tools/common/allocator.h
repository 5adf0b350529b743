#pragma once
// The programs' allocator. Where mimalloc is installed, the global operator
// new and delete of a program take their blocks from it: the scheduler's
// copy-on-write programs and the reader's records are many short-lived
// blocks, which it serves markedly faster than glibc does
// (docs/architecture.md, "Allocation").
//
// mimalloc is loaded privately (not in the global symbol scope), so C's
// malloc stays glibc's. That keeps two promises under a small address-space
// limit, where mimalloc cannot reserve even its first segment: the C++
// runtime can still allocate the exception that reports an exhausted
// allocation, and a block mimalloc cannot give comes from glibc instead.
// An allocation that neither can serve throws std::bad_alloc.

namespace tessel::tools {

// Called first thing in a program, so that mimalloc is loaded and configured
// even when nothing allocated before main. Loading configures it: its
// segments get transparent huge pages (a page fault costs more here than the
// work that touches the page), and its diagnostics stay off standard error.
void configure_allocator();

// True when operator new takes its blocks from mimalloc (a build with it, on
// a machine that has it installed).
bool mimalloc_serves_new();

}  // namespace tessel::tools
