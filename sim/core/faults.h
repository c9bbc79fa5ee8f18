// The fault plans of a simulated device: each plan names the request it
// spoils by its key (a command byte, or a service) and how many requests
// with that key come before it, and strikes once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

// Counts a request with key in counts and takes the plan that strikes it:
// the first of faults that matches says is for this request and whose
// occurrence equals the number of requests with key before this one.
template <typename Plan, typename Counts, typename Matches>
std::optional<Plan> take_planned(std::vector<Plan> &faults, Counts &counts, uint8_t key, Matches matches)
{
    const unsigned int occurrence = counts[key]++;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (matches(*it) && it->occurrence == occurrence) {
            Plan plan = *it;
            faults.erase(it);
            return plan;
        }
    }
    return std::nullopt;
}

// The same for plans keyed by their command byte.
template <typename Plan, typename Counts>
std::optional<Plan> take_planned(std::vector<Plan> &faults, Counts &counts, uint8_t command)
{
    return take_planned(faults, counts, command, [command](const Plan &plan) { return plan.command == command; });
}

} // namespace qvsim
