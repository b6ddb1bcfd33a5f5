/*
 * Shortens the voltage steps of a Newton solver so that steep device equations do not throw it
 * off. The limiters hold no state: each result depends on the arguments alone, with vold as the
 * only history. A lookup by name hands out their addresses untyped, so a caller must cast back to
 * the exact signature before calling.
 */
#include "osdi/limit_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvel {

double limit_pnjlim(bool init, bool* check, double vnew, double vold, double vt, double vcrit) {
    if (init) {
        *check = true;
        return vcrit;
    }
    // Above vcrit the exponential makes a large forward step land far past
    // the solution: step by the logarithm of how far the current would grow.
    if (vnew > vcrit && std::fabs(vnew - vold) > vt + vt) {
        if (vold > 0.0) {
            // With vt 0.025, a step from 0.7 to 1.7 gives arg 41 and lands near 0.793. A fall
            // taken here exceeds two vt, which makes arg negative, so it lands on vcrit instead.
            const double arg = 1.0 + (vnew - vold) / vt;
            vnew = arg > 0.0 ? vold + vt * std::log(arg) : vcrit;
        } else {
            vnew = vt * std::log(vnew / vt);
        }
        *check = true;
    } else {
        *check = false;
    }
    return vnew;
}

double limit_fetlim(bool init, bool* check, double vnew, double vold, double vto) {
    if (init) {
        *check = true;
        return vto + 0.1;
    }
    const double given = vnew;
    // The allowed step grows with the distance from threshold: with vto 1 and vold 5 it is 10, so
    // a rise to 20 stops at 15.
    const double vtsthi = std::fabs(2.0 * (vold - vto)) + 2.0;
    const double vtstlo = vtsthi / 2.0 + 2.0;
    const double vtox = vto + 3.5;
    const double delv = vnew - vold;
    if (vold >= vto) {
        if (vold >= vtox) {
            if (delv <= 0.0) {
                // going off
                if (vnew >= vtox) {
                    if (-delv > vtstlo) vnew = vold - vtstlo;
                } else {
                    // A fall out of the strongly-on region stops at vto + 2, so the next iteration
                    // starts in the middle region.
                    vnew = std::max(vnew, vto + 2.0);
                }
            } else if (delv >= vtsthi) {
                // staying on
                vnew = vold + vtsthi;
            }
        } else if (delv <= 0.0) {
            // middle region, decreasing
            vnew = std::max(vnew, vto - 0.5);
        } else {
            // middle region, increasing
            vnew = std::min(vnew, vto + 4.0);
        }
    } else if (delv <= 0.0) {
        // off, going further off
        if (-delv > vtsthi) vnew = vold - vtsthi;
    } else {
        // off, turning on
        const double vtemp = vto + 0.5;
        if (vnew <= vtemp) {
            if (delv > vtstlo) vnew = vold + vtstlo;
        } else {
            // Turning on stops just past the threshold, however large the proposed step.
            vnew = vtemp;
        }
    }
    *check = vnew != given;
    return vnew;
}

double limit_limvds(bool init, bool* check, double vnew, double vold) {
    if (init) {
        *check = true;
        return 0.1;
    }
    const double given = vnew;
    if (vold >= 3.5) {
        if (vnew > vold) {
            // From 4, a proposed 20 becomes 14.
            vnew = std::min(vnew, 3.0 * vold + 2.0);
        } else if (vnew < 3.5) {
            vnew = std::max(vnew, 2.0);
        }
    } else if (vnew > vold) {
        vnew = std::min(vnew, 4.0);
    } else {
        vnew = std::max(vnew, -0.5);
    }
    *check = vnew != given;
    return vnew;
}

double limit_limitlog(bool init, bool* check, double vnew, double vold, double limit) {
    if (init) {
        *check = true;
        return 0.0;
    }
    *check = false;
    // Comparisons with NaN are false, so without this test a NaN would pass through as an
    // unlimited step.
    if (std::isnan(vnew) || std::isnan(vold)) {
        *check = true;
        return 0.0;
    }
    if (vnew > vold + limit) {
        // The ratio exceeds 1 here, so the logarithm is positive: from 0 with limit 1, a proposed
        // 100 becomes 3.
        vnew = vold + limit + std::log10((vnew - vold) / limit);
        *check = true;
    } else if (vnew < vold - limit) {
        vnew = vold - limit - std::log10((vold - vnew) / limit);
        *check = true;
    }
    return vnew;
}

void* find_limit_function(const char* name, uint32_t num_args) {
    struct Known {
        const char* name;
        uint32_t num_args;
        void* function;
    };
    const Known known[] = {
        {"pnjlim", 2, reinterpret_cast<void*>(&limit_pnjlim)},
        {"fetlim", 1, reinterpret_cast<void*>(&limit_fetlim)},
        {"limvds", 0, reinterpret_cast<void*>(&limit_limvds)},
        {"limitlog", 1, reinterpret_cast<void*>(&limit_limitlog)},
    };
    if (name == nullptr) return nullptr;
    for (const Known& k : known) {
        // The count covers only arguments after vold, and a mismatch finds nothing rather than a
        // function of another signature.
        if (std::strcmp(k.name, name) == 0 && k.num_args == num_args) return k.function;
    }
    return nullptr;
}

}  // namespace corvel
