// Writes the state file of a simulated token that the module formatted:
// the vendor application with its three store files, an empty store, user
// PIN 12345678 and SO PIN 88888888. The main-job script and the end-to-end
// tests start their tokens from it.
//
//   vo_token_state FILE [LABEL]
#include <cstdio>
#include <string>

#include "token_image.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE [LABEL]\n", argv[0]);
    return 2;
  }
  const std::string label = argc == 3 ? argv[2] : "Vostrelle USB Key";
  if (!WriteSimTokenState(argv[1], FormattedImage(15000, 10000, label))) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
