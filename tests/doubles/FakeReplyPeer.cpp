#include "doubles/FakeReplyPeer.h"
