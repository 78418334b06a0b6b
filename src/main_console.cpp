// ostrelo-console: the service in the foreground of a console window.
#include "app/console.hpp"

int main() { return ostrelo::app::console_main(); }
