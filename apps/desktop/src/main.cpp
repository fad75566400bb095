#include "shell/app.h"

int main(int argc, char** argv) { return velmora::desktop::run_application(argc, argv); }
