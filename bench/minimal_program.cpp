// The smallest C++ program built like vmsteward, the baseline of its peak memory: one thread,
// iostream. It says it is ready, then waits five (clock) seconds so its peak can be read.
#include <chrono>
#include <iostream>
#include <thread>

int main() {
    std::cout << "ready" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
}
