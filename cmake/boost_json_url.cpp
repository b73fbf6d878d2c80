// Boost.JSON and Boost.URL for the Windows edition, which has no prebuilt libraries of them.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
