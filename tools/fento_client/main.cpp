// The FENTO client stand-in: runs one job's program in a slot as the client would.
#include <cstdio>
#include <string>
#include <utility>

#include "tools/fento_client/client_options.hpp"
#include "tools/fento_client/client_session.hpp"

int main(int argc, char** argv) {
    vmsteward::CLIENT_OPTIONS options;
    std::string error;
    switch (vmsteward::parse_client_options(argc, argv, options, error)) {
        case vmsteward::PARSE_RESULT::help:
            fputs(vmsteward::client_usage(), stdout);
            return 0;
        case vmsteward::PARSE_RESULT::error:
            fprintf(stderr, "fento_client: %s\n", error.c_str());
            return 2;
        case vmsteward::PARSE_RESULT::run:
            break;
    }
    vmsteward::CLIENT_SESSION session(std::move(options));
    return session.run();
}
