// The entry point alone, so that everything else of the command line is
// compiled once, for the tool and for the tests of its container stage.
#include "wjpack/wjpack.h"

int main(int argc, char** argv) {
    return wjpack_main(argc, argv);
}
