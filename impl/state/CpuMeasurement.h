#pragma once
// Placeholder until measurement lands.
