// Seam for tests of the helper bridge; the shipped module exports none.
#ifndef VO_P11_HELPER_TEST_SEAMS_H
#define VO_P11_HELPER_TEST_SEAMS_H

#include <string>

// Starts this program instead of the installed helper; empty restores it.
void SetHelperProgramForTests(const std::string& program);

#endif
