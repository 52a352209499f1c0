/*
 * Takes a display out of every connector slot as it is destroyed.
 */
#include "display/MMDisplay.h"

#include "display/MMConect.h"

TMMDisplayClient::~TMMDisplayClient() { TMMConnector::ForgetDisplay(this); }
