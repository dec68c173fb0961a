// Seams for tests of the object store; the shipped module exports none.
#ifndef VO_OBJECTS_STORE_TEST_SEAMS_H
#define VO_OBJECTS_STORE_TEST_SEAMS_H

// Every store of the process behaves as a build that knows nothing of the
// key-pair note: it never judges, settles or takes one away, and the header
// keeps the bytes it found there.
void SetPairNoteHiddenForTests(bool hidden);

#endif
