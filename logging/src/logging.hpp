// Structured logging for the whole process: targets, levels, spans with fields.
#pragma once
