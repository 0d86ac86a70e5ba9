// Heartbeat messages: any bytes through the channel and the reader; a stored working-set
// value must always be a finite number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/client_shm.hpp"
#include "runtime/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vmsteward;
    std::string input(reinterpret_cast<const char*>(data), size);
    MESSAGE_CHANNEL channel = {};
    if (!channel.send(input.c_str())) abort();
    char text[MESSAGE_CHANNEL_SIZE];
    if (!channel.receive(text)) abort();
    HEARTBEAT_MESSAGE message = read_heartbeat_message(text);
    if (message.has_wss && !std::isfinite(message.wss)) abort();
    if (message.has_max_wss && !std::isfinite(message.max_wss)) abort();
    if (message.heartbeat != (strstr(text, "<heartbeat/>") != nullptr)) abort();
    return 0;
}
