#ifndef STATUSLINE_H
#define STATUSLINE_H

#include "output.h"

// The words for a layout verdict, as the status line and the summary say it.
QString layoutWords(Verdict verdict);

// One line a second on stderr for the person watching: what passed, each tag's fit, and what
// the outputs say of themselves.
class StatusLine : public Output
{
public:
    void second(const Second &second) override;
};

#endif // STATUSLINE_H
