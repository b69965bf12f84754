#pragma once
// Placeholder until the CPU engine lands.
