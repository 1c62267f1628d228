#include "common/version.h"
#include <iostream>
int main() { std::cout << ambervane::common::kVersion << "\n"; }
