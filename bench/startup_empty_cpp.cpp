// The floor of a C++ program's start-up: its run time loaded and started, nothing of ours.
#include <string>

int main(int argc, char**) {
    // One allocation through the C++ run time, so that the program needs it.
    auto* text = new std::string(static_cast<std::size_t>(argc), 'x');
    const int status = text->size() > 1 ? 1 : 0;
    delete text;
    return status;
}
