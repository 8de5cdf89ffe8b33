#include <string>
#include <vector>

#include "app/StartUp.h"

int main(int argc, char** argv) {
  std::vector<std::string> tokens(argv + 1, argv + argc);
  return RunStartUp(tokens);
}
