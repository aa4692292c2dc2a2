#pragma once
// The traffic a fake keeps: its newest requests, no more than a limit, so that a fake that serves for days
// does not grow. At the limit the older half is forgotten, so that a request costs no copy of the rest.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace zirktest {

constexpr std::size_t kDefaultTrafficLimit = 100000;

// Adds `request`, first forgetting the older half when the list is at `limit` (at least 1).
template <class Request>
void keepNewest(std::vector<Request>& traffic, Request request, std::size_t limit) {
    limit = std::max<std::size_t>(limit, 1);
    if (traffic.size() >= limit) {
        const auto forgotten = static_cast<std::ptrdiff_t>(traffic.size() - limit / 2);
        traffic.erase(traffic.begin(), std::next(traffic.begin(), forgotten));
    }
    traffic.push_back(std::move(request));
}

}  // namespace zirktest
