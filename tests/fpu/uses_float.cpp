// SPDX-License-Identifier: BSD-2-Clause
// A rate computed in floating point, as the program must never do: the
// FPU check has to find this object's FPU instructions.
double RateInKBytes(long long bytes, int ticks)
{
    return static_cast<double>(bytes) * 1024.0 / static_cast<double>(ticks) / 1024.0;
}
