/* play.h -- the two factory runs hwoperator plays. */
#pragma once

#include <set>
#include <string>

namespace op {

struct HwcheckOptions {
    std::string root;
    bool carry_on = false;
    std::string shots;   /* directory for the report pages, "" for none */
    double timeout_s = 300;
};

struct BenchtestOptions {
    std::string root;
    std::set<int> fail;   /* items the operator fails whatever happens */
    double timeout_s = 300;
};

/* Exit status: 0 a pass verdict, 1 a fail verdict or a time-out. */
int play_hwcheck(const HwcheckOptions& o);
int play_benchtest(const BenchtestOptions& o);

}  // namespace op
