// rozediz: the mail-filtering proxy server. "-c" runs it in the console;
// otherwise it runs as a service (see rozediz --help).
#include <string>
#include <vector>

#include "host/service_host.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return RozeDizMain(arguments);
}
