// Twenty stored filters of every kind, as a user's busy schema might hold them
// ('|' stands for the field separator). Shared by the cost test of the filter
// list and its benchmark, so both measure the same work.
#pragma once

inline constexpr const char* kMixedFilters[] = {
    "0|1|7|Received||8",
    "0|1|6|X-Mailer|X-Old-Mailer|0",
    "0|1|1|x-spam|0|3",
    "0|1|2|^x-custom|v|3",
    "0|1|3|Subject|X-Tag|0|#|1",
    "0|1|0|X-Filtered|yes|0",
    "0|1|1|Subject|new|8",
    "0|1|2|Missing||0",
    "0|1|6|Received|Rcvd|9",
    "0|1|7|subject||2",
    "0|1|1|level$|5|3",
    "0|1|0|X-B|b|0",
    "0|1|4|any|x|0",
    "0|1|5|USER|x|0",
    "0|1|2|X-Old-Mailer||0",
    "0|0|2|Received||0",
    "0|1|1|x-|v|67",
    "0|1|6|Rcvd|Received|8",
    "0|1|0|X-C|c|0",
    "0|1|9|x|y|0",
};
