// SPDX-License-Identifier: BSD-2-Clause
// main: process entry. Start-up lives in pivra.cpp so the tests can link it.
#include "pivra.h"

int main(int argc, char **argv)
{
    return pivra_main(argc, argv);
}
