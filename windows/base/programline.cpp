/*
 * Defines the shared line pointer, null until start-up sets it.
 */
#include "programline.h"

BusLine* busLine = nullptr;
