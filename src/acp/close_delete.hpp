#pragma once

// "session/close" ends a session's use on this connection (its run and live
// voice are stopped, its agent released, its id marked closed until a
// load); "session/delete" removes the stored session for good. Both are
// `NuvexAcpAgent` operations (close_delete.cpp) answering `{}`.
