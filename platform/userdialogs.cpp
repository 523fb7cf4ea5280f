#include "platform/userdialogs.h"

UserDialogs::~UserDialogs() = default;
