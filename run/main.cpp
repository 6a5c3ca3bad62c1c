// main.cpp - entry point of poarates: one control file in, one output directory out
#include "CException.h"
#include "CTextFile.h"

int main(int argc, char** argv)
{
    (void)argv;
    try {
        if (argc != 2) throw Qor::CException("Wrong number of parameters in command line");
    } catch (const Qor::CException& e) {
        Qor::textOut << "Error: " << (e.GetMessage() ? e.GetMessage() : "Unexpected error") << Qor::endr;
        Qor::textOut.Flush();
        return -1;
    }
    return 0;
}
