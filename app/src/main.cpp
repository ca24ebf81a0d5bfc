#include "quen_lo_app_lib/run.hpp"

int main() { quen_lo_app_lib::run::run(); }
