#pragma once

// 1 when the usbfs nodes cannot be examined or do not grant others read and write.
int usbAccessDenied();
