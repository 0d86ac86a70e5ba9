// Control messages as the client may store them: any bytes, through the channel and the
// reader, as the timer thread takes them.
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
    // The client's text may lack a terminator; the channel's last byte is always one.
    memcpy(channel.text, input.data(),
           input.size() < sizeof(channel.text) ? input.size() : sizeof(channel.text));
    channel.full = 1;
    char text[MESSAGE_CHANNEL_SIZE];
    channel.text[sizeof(channel.text) - 1] = '\0';
    if (!channel.receive(text)) abort();
    CONTROL_MESSAGE message = read_control_message(text);
    if (message.quit != (strstr(text, "<quit/>") != nullptr)) abort();
    if (message.suspend != (strstr(text, "<suspend/>") != nullptr)) abort();
    return 0;
}
